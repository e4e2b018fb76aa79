// Statuses, versions, options and the whole-buffer calls.
#include <algorithm>
#include <cstring>

#include "boundary.hpp"

// Two steps, because # does not expand its operand: through VESKC_STRINGIFY alone the version
// macros would give their names instead of their numbers.
#define VESKC_STRINGIFY2(x) #x
#define VESKC_STRINGIFY(x) VESKC_STRINGIFY2(x)

using namespace veskc;

namespace veskc {

namespace {

// A struct the host filled, over the defaults: the first struct_size bytes
// are the host's. A later header's larger struct is taken when the fields
// this library does not know are 0.
template <class Struct>
Struct read_struct(const Struct* given, Struct defaults, const char* name) {
    // Defaults are used only for a null struct; otherwise the copy at the end replaces all of
    // them, so the host must have set or initialised every field.
    if (given == nullptr) return defaults;
    const std::size_t size = given->struct_size;
    // Must come before the bytes are looked at: with a smaller struct, the copy below would read
    // past the host's memory.
    if (size < sizeof(Struct)) {
        invalid(std::string(name) + ".struct_size is " + std::to_string(size) +
                "; this library reads " + std::to_string(sizeof(Struct)) + " bytes");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(given);
    // Looks only at what lies beyond this library's struct. If Struct had 48 bytes and the host
    // gave 56, the last 8 must be 0; with equal sizes the range is empty and passes.
    if (std::any_of(bytes + sizeof(Struct), bytes + size, [](unsigned char b) { return b != 0; })) {
        invalid(std::string(name) + " has fields this library does not know, set");
    }
    std::memcpy(&defaults, given, sizeof(Struct));
    return defaults;
}

// Goes through the exported init call, so passing null and passing a freshly initialised struct
// mean the same options.
veskc_pack_options pack_defaults() {
    veskc_pack_options o;
    veskc_pack_options_init(&o);
    return o;
}

veskc_unpack_options unpack_defaults() {
    veskc_unpack_options o;
    veskc_unpack_options_init(&o);
    return o;
}

}  // namespace

vc::PackOptions pack_options(const veskc_pack_options* given) {
    const veskc_pack_options o = read_struct(given, pack_defaults(), "veskc_pack_options");
    vc::PackOptions out;
    out.level = o.level;
    // A value past the enum is kept unknown for validate to name.
    out.transform = o.transform <= VESKC_TRANSFORM_NEVER ? static_cast<vc::Transform>(o.transform)
                                                         : static_cast<vc::Transform>(0xFF);
    // A width of 0 selects text, leaving the default mode alone; any other value selects ints, and
    // validate judges whether that width is allowed.
    if (o.int_width != 0) {
        out.mode = vc::Mode::ints;
        out.int_width = o.int_width;
    }
    out.threads = o.threads;
    // Where size_t has 32 bits, a plain cast would turn 4 GiB + 1 into 1. Clamping keeps a huge
    // value huge, so validate sees it as such.
    out.block_size = static_cast<std::size_t>(std::min<std::uint64_t>(o.block_size, SIZE_MAX));
    out.max_entries = o.max_entries;
    out.sample_bytes = o.sample_bytes;
    vc::validate(out);
    return out;
}

vc::UnpackOptions unpack_options(const veskc_unpack_options* given) {
    const veskc_unpack_options o = read_struct(given, unpack_defaults(), "veskc_unpack_options");
    // Refused rather than ignored, so that a host setting it learns that it has no effect here.
    if (o.reserved != 0) invalid("veskc_unpack_options.reserved is not 0");
    vc::UnpackOptions out;
    out.threads = o.threads;
    out.memory_limit = o.memory_limit;
    out.max_output = o.max_output;
    vc::validate(out);
    return out;
}

}  // namespace veskc

extern "C" {

const char* veskc_status_name(veskc_status status) {
    // There is no default case: values outside the enum, which a C host can pass, leave the switch
    // and get the fallback name, as VESKC_STATUS_INT_RANGE_ does.
    switch (status) {
        case VESKC_OK:
            return "VESKC_OK";
        case VESKC_INVALID_ARGUMENT:
            return "VESKC_INVALID_ARGUMENT";
        case VESKC_NOT_CONTAINER:
            return "VESKC_NOT_CONTAINER";
        case VESKC_UNSUPPORTED:
            return "VESKC_UNSUPPORTED";
        case VESKC_TRUNCATED:
            return "VESKC_TRUNCATED";
        case VESKC_CORRUPT:
            return "VESKC_CORRUPT";
        case VESKC_LIMIT:
            return "VESKC_LIMIT";
        case VESKC_DST_TOO_SMALL:
            return "VESKC_DST_TOO_SMALL";
        case VESKC_WRONG_SIZE:
            return "VESKC_WRONG_SIZE";
        case VESKC_IO:
            return "VESKC_IO";
        case VESKC_NO_MEMORY:
            return "VESKC_NO_MEMORY";
        case VESKC_INTERNAL:
            return "VESKC_INTERNAL";
        case VESKC_STATUS_INT_RANGE_:
            break;
    }
    return "unknown status";
}

unsigned veskc_version_number(void) {
    return VESKC_VERSION_NUMBER;
}

const char* veskc_version_string(void) {
    // The pieces are adjacent literals that join into one, so 1, 2 and 3 would give "1.2.3". The
    // result is static and is not freed.
    return VESKC_STRINGIFY(VESKC_VERSION_MAJOR) "." VESKC_STRINGIFY(
        VESKC_VERSION_MINOR) "." VESKC_STRINGIFY(VESKC_VERSION_PATCH);
}

int veskc_format_version(void) {
    return vc::kFormatVersion;
}

void veskc_pack_options_init(veskc_pack_options* options) {
    if (options == nullptr) return;
    // The values come from a default-constructed C++ struct, so they are stated in one place. The
    // struct is zeroed before they are set, and struct_size must be set, as read_struct refuses a
    // struct that leaves it 0.
    const vc::PackOptions d;
    *options = {};
    options->struct_size = sizeof *options;
    options->level = d.level;
    options->transform = static_cast<std::uint32_t>(d.transform);
    // The reverse of the mapping in pack_options: text mode is written as width 0, so the defaults
    // come back as the same mode.
    options->int_width = d.mode == vc::Mode::text ? 0 : d.int_width;
    options->threads = d.threads;
    options->block_size = d.block_size;
    options->max_entries = d.max_entries;
    options->sample_bytes = d.sample_bytes;
}

void veskc_unpack_options_init(veskc_unpack_options* options) {
    if (options == nullptr) return;
    const vc::UnpackOptions d;
    *options = {};
    options->struct_size = sizeof *options;
    options->threads = d.threads;
    options->memory_limit = d.memory_limit;
    options->max_output = d.max_output;
}

// Returns 0 on failure, with the reason in `err`. The bound depends on the block size, mode and
// transform, so it holds for a compression with the same options.
uint64_t veskc_compress_bound(uint64_t src_size, const veskc_pack_options* options,
                              veskc_error* err) {
    std::uint64_t bound = 0;
    guarded(err, [&] { bound = vc::compress_bound(src_size, pack_options(options)); });
    return bound;
}

// The container is first built whole in a vector of its own, so that memory is needed besides
// `dst`, and a `dst` that is too small is found only after the work is done. In that case `dst`
// and `written` are left untouched and the size needed appears in the message.
veskc_status veskc_compress(void* dst, size_t dst_capacity, size_t* written, const void* src,
                            size_t src_size, const veskc_pack_options* options, veskc_error* err) {
    return guarded(err, [&] {
        if (written == nullptr) invalid("written is NULL");
        auto input = bytes_of(src, src_size, "src");
        if (dst == nullptr && dst_capacity != 0) invalid("dst is NULL");
        const vc::PackOptions o = pack_options(options);
        const std::vector<std::uint8_t> container = vc::compress(input, o);
        if (container.size() > dst_capacity) {
            throw Failure(VESKC_DST_TOO_SMALL,
                          "the container takes " + std::to_string(container.size()) +
                              " bytes; dst holds " + std::to_string(dst_capacity));
        }
        if (!container.empty()) std::memcpy(dst, container.data(), container.size());
        *written = container.size();
    });
}

namespace {

// The original size from the index. Where the ends of the data do not
// give it, the container is read through, skipping its frames, so that the
// failure is the one a reader in order meets (a container cut short is
// truncated rather than missing its footer).
std::uint64_t original_size(std::span<const std::uint8_t> container) {
    // The memory source is tried first. On any container error the second attempt hands over the
    // same bytes strictly in order through a callback, and its error, or its total if it succeeds,
    // is the one the caller gets.
    try {
        auto source = vc::memory_source(container);
        return vc::list(*source).stats.text_bytes;
    } catch (const vc::Error&) {
        std::size_t at = 0;
        auto walking = vc::callback_source([&](std::uint8_t* out, std::size_t capacity) {
            // Returns 0 once all bytes are given, which marks the end. `at` outlives the lambda's
            // calls because the listing finishes inside this block.
            const std::size_t n = std::min(capacity, container.size() - at);
            if (n != 0) std::memcpy(out, container.data() + at, n);
            at += n;
            return n;
        });
        return vc::list(*walking).stats.text_bytes;
    }
}

}  // namespace

veskc_status veskc_decompressed_size(const void* src, size_t src_size, uint64_t* size,
                                     veskc_error* err) {
    return guarded(err, [&] {
        if (size == nullptr) invalid("size is NULL");
        *size = original_size(bytes_of(src, src_size, "src"));
    });
}

// Needs `dst_size` to be exactly the original size, which veskc_decompressed_size gives; a larger
// buffer is refused too. That check comes before any decoding, but a later failure can leave `dst`
// partly filled.
veskc_status veskc_decompress(void* dst, size_t dst_size, const void* src, size_t src_size,
                              const veskc_unpack_options* options, veskc_error* err) {
    return guarded(err, [&] {
        auto container = bytes_of(src, src_size, "src");
        if (dst == nullptr && dst_size != 0) invalid("dst is NULL");
        const vc::UnpackOptions o = unpack_options(options);
        const std::uint64_t size = original_size(container);
        if (size != dst_size) {
            throw Failure(VESKC_WRONG_SIZE, "the container holds " + std::to_string(size) +
                                                " bytes, not " + std::to_string(dst_size));
        }
        auto source = vc::memory_source(container);
        auto* out = static_cast<std::uint8_t*>(dst);
        vc::Reader reader(*source, o);
        // Skipped for an empty result, where `dst` may be null. The loop below still runs then, so
        // the container is read to its end.
        if (dst_size != 0) reader.decode_into({out, dst_size});
        std::uint64_t at = 0;
        // Blocks that fit are decoded in place; the index said how many.
        for (auto chunk = reader.next_chunk(); !chunk.empty(); chunk = reader.next_chunk()) {
            // `at` never exceeds `dst_size`, so the subtraction cannot wrap. With 100 bytes in all
            // and 90 written, a chunk of 20 fails, as 20 > 10.
            if (chunk.size() > dst_size - at) {
                throw vc::Error(vc::ErrorKind::corrupt, "the blocks hold more than the index says");
            }
            // A chunk decoded in place already lies at its position in `dst`; one that the reader
            // kept in its own memory has to be copied there.
            if (chunk.data() != out + at) std::memcpy(out + at, chunk.data(), chunk.size());
            at += chunk.size();
        }
        // The loop can also end early, and without this check the rest of `dst` would be reported
        // as decoded although nothing was written to it.
        if (at != dst_size) {
            throw vc::Error(vc::ErrorKind::corrupt, "the blocks hold less than the index says");
        }
    });
}

// Produces no data: the outcome is the status alone, with the message in `err`.
veskc_status veskc_verify(const void* src, size_t src_size, const veskc_unpack_options* options,
                          veskc_error* err) {
    return guarded(err, [&] {
        auto source = vc::memory_source(bytes_of(src, src_size, "src"));
        vc::test(*source, unpack_options(options));
    });
}

}  // extern "C"
