// Every vector kernel this CPU supports against the portable one on the same
// fuzz bytes, over guard-page buffers: the filter's kernels both ways, the
// body kernels through the three decoders that run them (one-shot, two
// channels, streaming in fuzzer-chosen pieces), and the counting kernels on
// their own and through the decoders and the split that run them. Verdicts,
// counts, decoded bytes and the streaming decoder's state after every piece
// must agree, and no kernel may read or write a byte its decoder does not
// allow.
#include <algorithm>
#include <cstring>
#include <vector>

#include "delta/delta_transpose.hpp"
#include "fuzz_support.hpp"
#include "stx/decode/body_count.hpp"
#include "stx/decode/body_kernels.hpp"
#include "stx/decode/decode.hpp"
#include "stx/decode/stream_decoder.hpp"
#include "vesk_native.h"

using namespace vesk_fuzz;
using vesk::stx::BodyCountKernel;
using vesk::stx::BodyKernel;
using vesk::stx::BodyTally;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kUnwritten = 0xC3;

void check_delta_kernels(const std::uint8_t* data, std::size_t size) {
    const auto kernels = vesk::delta::kernels();
    GuardedBuffer input(data, size);
    GuardedBuffer expected(size), actual(size);
    for (const bool forward : {true, false}) {
        const auto transform = [&](const vesk::delta::Kernel& k) {
            return forward ? k.forward : k.inverse;
        };
        transform(kernels[0])(input.data(), size, expected.data());
        for (const vesk::delta::Kernel& kernel : kernels.subspan(1)) {
            if (!kernel.supported) continue;
            transform(kernel)(input.data(), size, actual.data());
            VESK_FUZZ_ASSERT(size == 0 || std::memcmp(actual.data(), expected.data(), size) == 0);
        }
    }
}

struct Outcome {
    vesk_status status;
    Bytes output;
    bool operator==(const Outcome&) const = default;
};

// The output buffer is exactly output_len bytes; a failure leaves it as it
// was.
template <class Decode>
Outcome decode_guarded(std::size_t output_len, Decode decode) {
    GuardedBuffer output(output_len);
    output.fill(kUnwritten);
    const vesk_status status = decode(output.data());
    VESK_FUZZ_ASSERT(status == STATUS_OK || status == STATUS_MALFORMED_INPUT);
    if (status != STATUS_OK) {
        for (std::size_t i = 0; i < output_len; ++i)
            VESK_FUZZ_ASSERT(output.data()[i] == kUnwritten);
        return {status, {}};
    }
    return {status, Bytes(output.data(), output.data() + output_len)};
}

struct StreamTrace {
    std::vector<std::pair<bool, std::size_t>> steps;
    vesk_status finished;
    Bytes output;
    bool operator==(const StreamTrace&) const = default;
};

// Sizes 0 and 1 now and then, mostly a few hundred bytes, sometimes the rest.
std::size_t next_piece(std::uint64_t& state, std::size_t left) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::size_t pick = state % 8;
    const std::size_t size = pick == 0 ? state % 2 : pick == 7 ? left : (state >> 8) % 600;
    return size < left ? size : left;
}

StreamTrace stream_pieces(const BodyKernel& kernel, GuardedBuffer& stream, std::size_t output_len,
                          std::size_t output_cap, std::uint64_t seed) {
    vesk::stx::StreamDecoder decoder(output_len, kernel);
    GuardedBuffer output(output_cap);
    output.fill(kUnwritten);
    StreamTrace trace;
    std::uint64_t state = seed | 1;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t piece = next_piece(state, stream.size() - at);
        GuardedBuffer chunk(stream.data() + at, piece);
        const bool fed = decoder.feed(chunk.data(), piece, output.data(), output_cap);
        trace.steps.emplace_back(fed, decoder.decoded_length());
        // Nothing past the decoded prefix, even for a moment that a later
        // write would cover.
        for (std::size_t i = decoder.decoded_length(); i < output_cap; ++i) {
            VESK_FUZZ_ASSERT(output.data()[i] == kUnwritten);
        }
        at += piece;
        if (trace.steps.size() > 4 * stream.size() + 8) break;  // pieces of 0 bytes
    }
    trace.finished = decoder.check_finished();
    trace.output.assign(output.data(), output.data() + decoder.decoded_length());
    return trace;
}

void check_body_kernels(const std::uint8_t* data, std::size_t size, std::size_t output_len,
                        std::size_t cap_cut, std::uint64_t piece_seed) {
    const auto kernels = vesk::stx::body_kernels();
    const BodyKernel& portable = kernels[0];
    GuardedBuffer stream(data, size);

    // Channels: those of the stream where it splits, else an arbitrary cut of
    // the bytes into a main channel and an index channel.
    Bytes main_channel(size + 1), index_channel(size + 1);  // never null
    std::size_t main_len = 0, index_len = 0;
    if (vesk_structured_text_split_channels(stream.data(), size, main_channel.data(), size,
                                            &main_len, index_channel.data(), size,
                                            &index_len) != STATUS_OK) {
        main_len = size - cap_cut % (size + 1);
        index_len = size - main_len;
        std::copy(data, data + main_len, main_channel.begin());
        std::copy(data + main_len, data + size, index_channel.begin());
    }
    GuardedBuffer main_in(main_channel.data(), main_len);
    GuardedBuffer index_in(index_channel.data(), index_len);

    const auto one_shot = [&](const BodyKernel& kernel) {
        return decode_guarded(output_len, [&](std::uint8_t* out) {
            return vesk::stx::decode_stream(stream.data(), size, out, output_len, kernel);
        });
    };
    const auto channels = [&](const BodyKernel& kernel) {
        return decode_guarded(output_len, [&](std::uint8_t* out) {
            return vesk::stx::decode_channels(main_in.data(), main_len, index_in.data(), index_len,
                                              out, output_len, kernel);
        });
    };
    // Usually room for the whole text; sometimes less, which must fail.
    const std::size_t output_cap =
        (cap_cut & 1) ? output_len - (cap_cut >> 1) % (output_len + 1) : output_len;

    const Outcome expected_one_shot = one_shot(portable);
    const Outcome expected_channels = channels(portable);
    const StreamTrace expected_trace =
        stream_pieces(portable, stream, output_len, output_cap, piece_seed);
    for (const BodyKernel& kernel : kernels.subspan(1)) {
        if (!kernel.supported) continue;
        VESK_FUZZ_ASSERT(one_shot(kernel) == expected_one_shot);
        VESK_FUZZ_ASSERT(channels(kernel) == expected_channels);
        VESK_FUZZ_ASSERT(stream_pieces(kernel, stream, output_len, output_cap, piece_seed) ==
                         expected_trace);
    }
}

bool same_count(const BodyTally& a, const BodyTally& b) {
    // A broken body's figures mean nothing.
    return a.broken == b.broken &&
           (a.broken || (a.escapes == b.escapes && a.target_bytes == b.target_bytes));
}

struct Split {
    vesk_status status;
    Bytes main_channel, index_channel;
    bool operator==(const Split&) const = default;
};

// The bytes as a body over a dictionary of `shape`'s choosing (its count and
// its entries' lengths), through each kernel's parts, then as a stream
// through the two decoders and the split with each kernel.
void check_count_kernels(const std::uint8_t* data, std::size_t size, std::size_t output_len,
                         std::uint64_t shape) {
    const auto kernels = vesk::stx::body_count_kernels();
    const BodyCountKernel& portable = kernels[0];
    vesk::stx::CodeLengths lengths;
    const std::size_t count = shape % (vesk::stx::kMaxEntryCount + 1);
    for (std::size_t k = 0; k < count; ++k) {
        lengths.of[k] = static_cast<std::uint8_t>(3 + (k * (shape >> 8 | 1)) % 62);
    }
    lengths.of[vesk::stx::kLiteralEscapeCode] = 1;
    GuardedBuffer body(data, size);

    const BodyTally expected = portable.inline_body(body.data(), size, lengths);
    const BodyTally expected_codes = portable.codes(body.data(), size, lengths);
    const std::size_t expected_escapes = portable.escape_bytes(body.data(), size);
    const auto split_by = [&](const BodyCountKernel& kernel) {
        GuardedBuffer main_out(size - expected.escapes), index_out(expected.escapes);
        kernel.split(body.data(), size, expected.escapes, main_out.data(), index_out.data());
        return Split{STATUS_OK, Bytes(main_out.data(), main_out.data() + main_out.size()),
                     Bytes(index_out.data(), index_out.data() + index_out.size())};
    };
    const Split expected_split = expected.broken ? Split{} : split_by(portable);

    const auto split_stream = [&](const BodyCountKernel& kernel) {
        GuardedBuffer main_out(size), index_out(size);
        main_out.fill(kUnwritten);
        index_out.fill(kUnwritten);
        std::size_t main_len = kUnwritten, index_len = kUnwritten;
        const vesk_status status =
            vesk::stx::split_channels(body.data(), size, main_out.data(), size, &main_len,
                                      index_out.data(), size, &index_len, kernel);
        if (status != STATUS_OK) {
            for (std::size_t i = 0; i < size; ++i) {
                VESK_FUZZ_ASSERT(main_out.data()[i] == kUnwritten &&
                                 index_out.data()[i] == kUnwritten);
            }
            VESK_FUZZ_ASSERT(main_len == kUnwritten && index_len == kUnwritten);
            return Split{status, {}, {}};
        }
        return Split{status, Bytes(main_out.data(), main_out.data() + main_len),
                     Bytes(index_out.data(), index_out.data() + index_len)};
    };
    const Split expected_stream_split = split_stream(portable);
    // Channels of the stream where it splits, else an arbitrary cut.
    Bytes main_channel = expected_stream_split.main_channel;
    Bytes index_channel = expected_stream_split.index_channel;
    if (expected_stream_split.status != STATUS_OK) {
        main_channel.assign(data, data + size - shape % (size + 1));
        index_channel.assign(data + main_channel.size(), data + size);
    }
    GuardedBuffer main_in(main_channel.data(), main_channel.size());
    GuardedBuffer index_in(index_channel.data(), index_channel.size());
    const BodyKernel& body_kernel = vesk::stx::body_kernel();
    const auto one_shot = [&](const BodyCountKernel& kernel) {
        return decode_guarded(output_len, [&](std::uint8_t* out) {
            return vesk::stx::decode_stream(body.data(), size, out, output_len, body_kernel,
                                            kernel);
        });
    };
    const auto channels = [&](const BodyCountKernel& kernel) {
        return decode_guarded(output_len, [&](std::uint8_t* out) {
            return vesk::stx::decode_channels(main_in.data(), main_channel.size(), index_in.data(),
                                              index_channel.size(), out, output_len, body_kernel,
                                              kernel);
        });
    };
    const Outcome expected_one_shot = one_shot(portable);
    const Outcome expected_channels = channels(portable);

    for (const BodyCountKernel& kernel : kernels.subspan(1)) {
        if (!kernel.supported) continue;
        VESK_FUZZ_ASSERT(same_count(kernel.inline_body(body.data(), size, lengths), expected));
        VESK_FUZZ_ASSERT(same_count(kernel.codes(body.data(), size, lengths), expected_codes));
        VESK_FUZZ_ASSERT(kernel.escape_bytes(body.data(), size) == expected_escapes);
        if (!expected.broken) VESK_FUZZ_ASSERT(split_by(kernel) == expected_split);
        VESK_FUZZ_ASSERT(split_stream(kernel) == expected_stream_split);
        VESK_FUZZ_ASSERT(one_shot(kernel) == expected_one_shot);
        VESK_FUZZ_ASSERT(channels(kernel) == expected_channels);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzReader reader(data, size);
    // Texts run to at most 32 times their stream; longer lengths only fail.
    const std::size_t output_len = reader.take_u64(2) % (32 * size + 64);
    const std::size_t cap_cut = reader.take_u64(2);
    const std::uint64_t piece_seed = reader.take_u64(4);
    check_delta_kernels(reader.rest(), reader.rest_size());
    check_body_kernels(reader.rest(), reader.rest_size(), output_len, cap_cut, piece_seed);
    check_count_kernels(reader.rest(), reader.rest_size(), output_len, piece_seed);
    return 0;
}
