// The HDF5 side of the filter: the two functions HDF5 looks for in a plugin,
// the filter's class, and its three callbacks. Every failure is pushed on
// HDF5's error stack with a message and reported by the return value; no
// exception crosses into HDF5.
#include <H5PLextern.h>
#include <hdf5.h>
#include <zstd.h>

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "chunk.hpp"
#include "vesk_container.hpp"
#include "vesk_h5filter.h"

namespace {

using vesk::h5::ChunkError;

void push_error(const char* function, hid_t minor, const std::string& message) {
    H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, H5E_PLINE, minor, "%s",
             ("vesk filter: " + message).c_str());
}

// The reason a dataset of this type cannot take the filter, or empty.
std::string refusal(hid_t type_id) {
    H5T_class_t type_class = H5Tget_class(type_id);
    if (type_class == H5T_NO_CLASS) return "the dataset's type cannot be read";
    if (type_class != H5T_INTEGER) {
        const char* what = type_class == H5T_FLOAT      ? "floating-point"
                           : type_class == H5T_STRING   ? "strings"
                           : type_class == H5T_COMPOUND ? "compound"
                                                        : "not integers";
        return std::string("only integer datasets; this one's values are ") + what;
    }
    // Another width: the container's error, in its words.
    vesk::container::check_int_width(static_cast<unsigned>(H5Tget_size(type_id)));
    if (H5Tget_order(type_id) != H5T_ORDER_LE) {
        return "only little-endian integers; this dataset's are big-endian";
    }
    return {};
}

// A refusal is an error, not "false": h5py marks every filter it adds as
// optional, and HDF5 drops an optional filter's "false" silently.
htri_t can_apply(hid_t /*dcpl_id*/, hid_t type_id, hid_t /*space_id*/) {
    try {
        std::string reason = refusal(type_id);
        if (reason.empty()) return 1;
        push_error("can_apply", H5E_CANAPPLY, reason);
    } catch (const vesk::container::Error& e) {
        push_error("can_apply", H5E_CANAPPLY, e.what());
    } catch (...) {
        push_error("can_apply", H5E_CANAPPLY, "out of memory");
    }
    return -1;
}

// Fills in the level's default, and the value width and chunk size from the
// dataset's type and chunk shape.
herr_t set_local(hid_t dcpl_id, hid_t type_id, hid_t /*space_id*/) {
    unsigned flags = 0;
    std::size_t count = 8;
    unsigned values[8] = {};
    if (H5Pget_filter_by_id2(dcpl_id, VESK_H5_FILTER_ID, &flags, &count, values, 0, nullptr,
                             nullptr) < 0) {
        return -1;
    }
    if (count > VESK_H5_CD_COUNT) {
        push_error("set_local", H5E_SETLOCAL,
                   "takes one parameter, the Zstandard level; got " + std::to_string(count));
        return -1;
    }
    if (count == 0) values[VESK_H5_CD_LEVEL] = vesk::container::PackOptions{}.level;
    int level = static_cast<int>(values[VESK_H5_CD_LEVEL]);
    if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
        push_error("set_local", H5E_SETLOCAL,
                   "Zstandard level " + std::to_string(level) + " is outside " +
                       std::to_string(ZSTD_minCLevel()) + " to " +
                       std::to_string(ZSTD_maxCLevel()));
        return -1;
    }
    hsize_t dims[H5S_MAX_RANK] = {};
    int rank = H5Pget_chunk(dcpl_id, H5S_MAX_RANK, dims);
    if (rank < 0) return -1;
    std::uint64_t chunk_bytes = H5Tget_size(type_id);
    for (int i = 0; i < rank; ++i) chunk_bytes *= dims[i];
    if (chunk_bytes > vesk::h5::kMaxChunkBytes) {
        push_error("set_local", H5E_SETLOCAL, "chunks of 4 GiB or more");
        return -1;
    }
    values[VESK_H5_CD_WIDTH] = static_cast<unsigned>(H5Tget_size(type_id));
    values[VESK_H5_CD_CHUNK_BYTES] = static_cast<unsigned>(chunk_bytes);
    return H5Pmodify_filter(dcpl_id, VESK_H5_FILTER_ID, flags, VESK_H5_CD_COUNT, values);
}

std::size_t encode(std::size_t count, const unsigned values[], std::size_t nbytes,
                   std::size_t* buf_size, void** buf) {
    if (count < VESK_H5_CD_COUNT)
        throw ChunkError("the dataset's filter parameters lack the width");
    auto width = values[VESK_H5_CD_WIDTH];
    auto level = static_cast<int>(values[VESK_H5_CD_LEVEL]);
    std::size_t bound = vesk::h5::encoded_bound(nbytes);
    void* out = H5allocate_memory(bound, false);
    if (out == nullptr) throw std::bad_alloc();
    std::size_t size = 0;
    try {
        size = vesk::h5::encode_chunk({static_cast<const std::uint8_t*>(*buf), nbytes}, width,
                                      level, static_cast<std::uint8_t*>(out));
    } catch (...) {
        H5free_memory(out);
        throw;
    }
    H5free_memory(*buf);
    *buf = out;
    *buf_size = bound;
    return size;
}

// HDF5 takes whatever length a filter returns and reads the chunk's bytes
// past it, uninitialized: a chunk of another length is refused here.
std::size_t decode(std::size_t count, const unsigned values[], std::size_t nbytes,
                   std::size_t* buf_size, void** buf) {
    if (count < VESK_H5_CD_COUNT)
        throw ChunkError("the dataset's filter parameters lack the chunk size");
    std::span<const std::uint8_t> chunk{static_cast<const std::uint8_t*>(*buf), nbytes};
    std::size_t length = vesk::h5::decoded_length(chunk);
    if (length == 0 || length != values[VESK_H5_CD_CHUNK_BYTES]) {
        throw ChunkError("chunk holds " + std::to_string(length) + " bytes; the dataset's hold " +
                         std::to_string(values[VESK_H5_CD_CHUNK_BYTES]));
    }
    void* out = H5allocate_memory(length, false);
    if (out == nullptr) throw std::bad_alloc();
    try {
        vesk::h5::decode_chunk(chunk, static_cast<std::uint8_t*>(out));
    } catch (...) {
        H5free_memory(out);
        throw;
    }
    H5free_memory(*buf);
    *buf = out;
    *buf_size = length;
    return length;
}

// HDF5 reads a return of 0 as failure and leaves the chunk as it was.
std::size_t filter(unsigned flags, std::size_t cd_nelmts, const unsigned cd_values[],
                   std::size_t nbytes, std::size_t* buf_size, void** buf) {
    try {
        if (flags & H5Z_FLAG_REVERSE) return decode(cd_nelmts, cd_values, nbytes, buf_size, buf);
        return encode(cd_nelmts, cd_values, nbytes, buf_size, buf);
    } catch (const std::bad_alloc&) {
        push_error("filter", H5E_CANTFILTER, "out of memory");
    } catch (const std::exception& e) {
        push_error("filter", H5E_CANTFILTER, e.what());
    } catch (...) {
        push_error("filter", H5E_CANTFILTER, "unknown failure");
    }
    return 0;
}

const H5Z_class2_t kFilterClass = {
    H5Z_CLASS_T_VERS,
    static_cast<H5Z_filter_t>(VESK_H5_FILTER_ID),
    1,  // encoder present
    1,  // decoder present
    "vesk delta-transpose + zstd",
    can_apply,
    set_local,
    filter,
};

}  // namespace

extern "C" {

H5PL_type_t H5PLget_plugin_type(void) {
    return H5PL_TYPE_FILTER;
}

const void* H5PLget_plugin_info(void) {
    return &kFilterClass;
}

}  // extern "C"
