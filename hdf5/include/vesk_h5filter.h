/* vesk_h5filter: the HDF5 filter plugin of vesk (docs/hdf5.md). What a
 * program needs to ask HDF5 for the filter by number; the plugin itself is
 * loaded by HDF5 from its plugin path, not linked. */
#ifndef VESK_H5FILTER_H
#define VESK_H5FILTER_H

/* From the range HDF5 leaves to filters not registered with it (32768 to
 * 65535): "VESK" on a telephone keypad is 8375, and a leading 3 puts it in
 * that range. */
#define VESK_H5_FILTER_ID 38375

/* The filter's parameters (cd_values). The first is the Zstandard level, a
 * signed int stored in an unsigned one (so -1 is 0xFFFFFFFF); leave them all
 * out for the default level. The others are filled in when the dataset is
 * created: the bytes per value, from the dataset's type, and the bytes of a
 * chunk, which every decoded chunk must have exactly. */
#define VESK_H5_CD_LEVEL 0
#define VESK_H5_CD_WIDTH 1
#define VESK_H5_CD_CHUNK_BYTES 2
#define VESK_H5_CD_COUNT 3

#endif
