// The bytes of one chunk as the plugin stores it (docs/hdf5.md): a 16-byte
// header, then one Zstandard frame of the values as byte planes: of their
// differences (the container's int filter), of the values themselves, or of
// the differences with the sign in the lowest bit.
// Knows nothing of HDF5; every failure is a ChunkError with its message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace vesk::h5 {

inline constexpr std::size_t kHeaderSize = 16;
// The header bytes its check (the last four) covers.
inline constexpr std::size_t kCheckedBytes = 12;
inline constexpr std::uint8_t kChunkVersion = 1;
// HDF5 chunks are under 4 GiB; the header holds the length in 32 bits.
inline constexpr std::uint64_t kMaxChunkBytes = 0xFFFFFFFFu;

// How the values became the planes that were compressed.
enum class Layout : std::uint8_t {
    differences = 0,  // the container's int filter
    planes = 1,       // byte planes of the values themselves
    zigzag = 2,       // byte planes of the differences, sign in the lowest bit
};
// In the order the sampling prefers them on a tie.
inline constexpr Layout kLayouts[] = {Layout::differences, Layout::planes, Layout::zigzag};

class ChunkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Which variant of the int filter for `width`-byte values this build has,
// found by running it on a fixed probe; 0 when it is none the chunk format
// names yet (such a build must not write chunks).
std::uint8_t filter_variant(unsigned width);

// The largest chunk encode_chunk makes of `length` bytes.
std::size_t encoded_bound(std::size_t length);

// Writes the chunk of `in` to `out` (encoded_bound(in.size()) bytes) and
// returns its size.
std::size_t encode_chunk(std::span<const std::uint8_t> in, unsigned width, int level,
                         std::uint8_t* out);

// The length of the data in `chunk`, once the header and the frame's own
// header agree with each other and with the chunk's size.
std::size_t decoded_length(std::span<const std::uint8_t> chunk);

// Decodes `chunk` into `out` (decoded_length(chunk) bytes). The frame's
// checksum is verified before the inverse filter runs.
void decode_chunk(std::span<const std::uint8_t> chunk, std::uint8_t* out);

}  // namespace vesk::h5
