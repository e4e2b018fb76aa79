#include "stx/encode/encode.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "stx/encode/body_writer.hpp"
#include "stx/encode/counting.hpp"
#include "stx/encode/dictionary.hpp"
#include "stx/encode/scan_kernels.hpp"
#include "stx/encode/token_log.hpp"
#include "stx/format.hpp"

namespace vesk::stx {

namespace {

// Writes the tokens of one block of the counting log, up to the next window
// marker; returns how many records it took. `end` is where the last token
// ended.
[[gnu::noinline]] std::size_t write_replayed(const std::uint32_t* records, std::size_t count,
                                             const std::uint8_t* index_of_entry, std::size_t& end,
                                             BodyWriter& writer) noexcept {
    BodyWriter body = writer;
    std::size_t at = end;
    std::size_t i = 0;
    for (; i < count; ++i) {
        const std::uint32_t record = records[i];
        if (TokenLog::is_mark(record)) [[unlikely]] {
            if (TokenLog::is_window(record)) break;
            at += TokenLog::skip_of(record);
            continue;
        }
        const std::size_t position = at + TokenLog::gap_of(record);
        const std::size_t length = TokenLog::length_of(record);
        const std::uint8_t index = index_of_entry[TokenLog::entry_of(record)];
        body.token(position, length, index != kNotInDictionary, index);
        at = position + length;
    }
    end = at;
    writer = body;
    return i;
}

void write_body(const std::uint8_t* input, std::size_t input_len, std::size_t first_escape,
                const Dictionary& dictionary, const TokenLog& log,
                const HeapArray<std::uint8_t>& index_of_entry, const ScanKernel& kernel,
                OutputBuffer& out) noexcept {
    BodyWriter body(input, input_len, first_escape, out);
    if (!dictionary.empty()) {
        const EntryIndex entry_index(dictionary);
        const EntryIndex::Finder entries = entry_index.finder();
        if (log.kept()) {
            // Counting met the windows' tokens already: replay those, scan the rest.
            std::size_t scanned = 0;  // where the input not yet covered starts
            std::size_t end = 0;
            log.for_each_block([&](const std::uint32_t* records, std::size_t count) {
                std::size_t i = 0;
                while (i < count) {
                    if (TokenLog::is_window(records[i])) {
                        const ScanRange& window = log.window_of(records[i]);
                        if (window.lo > scanned) {
                            kernel.write_scanned(input, input_len, ScanRange{scanned, window.lo},
                                                 entries, body);
                        }
                        scanned = std::max(scanned, window.hi);
                        end = window.lo;
                        ++i;
                    }
                    i += write_replayed(records + i, count - i, index_of_entry.data(), end, body);
                }
            });
            if (scanned < input_len) {
                kernel.write_scanned(input, input_len, ScanRange{scanned, input_len}, entries,
                                     body);
            }
        } else {
            kernel.write_scanned(input, input_len, ScanRange{0, input_len}, entries, body);
        }
    }
    body.finish();
}

}  // namespace

namespace {

// Writes the whole stream into `out`.
void write_stream(const std::uint8_t* input, std::size_t input_len, std::size_t first_escape,
                  std::size_t max_entries, std::size_t sample_bytes, BodyTokens tokens,
                  const ScanKernel& kernel, OutputBuffer& out) noexcept {
    // Without entries to fill, counting could not change the stream.
    TokenLog log;
    HeapArray<std::uint8_t> index_of_entry;
    const Dictionary dictionary =
        max_entries == 0
            ? Dictionary()
            : select_dictionary(count_tokens(input, input_len, sample_bytes, log, kernel),
                                max_entries, index_of_entry);
    if (tokens == BodyTokens::kScan) log.drop();

    out.append(kMagic.data(), kMagic.size());
    out.append_pair(static_cast<std::uint8_t>(dictionary.size() >> 8),
                    static_cast<std::uint8_t>(dictionary.size() & 0xFF));
    out.append(dictionary.records(), dictionary.records_size());
    write_body(input, input_len, first_escape, dictionary, log, index_of_entry, kernel, out);
}

// Every entry saves at least a byte more than it costs, so the stream is never
// longer than this; for an input without 0xFF it is input_len + 6.
std::size_t longest_stream(std::size_t input_len, std::size_t escapes) noexcept {
    if (input_len > kLargestBufferBytes - kHeaderSize) fatal_length_too_large(input_len);
    return input_len + kHeaderSize + escapes;
}

// How many 0xFF bytes the input holds, and where the first is (or input_len).
std::pair<std::size_t, std::size_t> find_escapes(const std::uint8_t* input,
                                                 std::size_t input_len) noexcept {
    const std::size_t first = find_escape(input, input_len, 0);
    std::size_t count = 0;
    for (std::size_t at = first; at < input_len; at = find_escape(input, input_len, at + 1)) {
        ++count;
    }
    return {count, first};
}

}  // namespace

OutputBuffer encode_stream(const std::uint8_t* input, std::size_t input_len,
                           std::size_t max_entries, std::size_t sample_bytes, BodyTokens tokens,
                           const ScanKernel* kernel) noexcept {
    const auto [escapes, first_escape] = find_escapes(input, input_len);
    OutputBuffer out(longest_stream(input_len, escapes));
    write_stream(input, input_len, first_escape, max_entries, sample_bytes, tokens,
                 kernel != nullptr ? *kernel : scan_kernel(), out);
    return out;
}

vesk_status encode(const std::uint8_t* input, std::size_t input_len, std::size_t max_entries,
                   std::size_t sample_bytes, std::uint8_t* output, std::size_t output_cap,
                   std::size_t* output_len) noexcept {
    const auto [escapes, first_escape] = find_escapes(input, input_len);
    if (output_cap >= longest_stream(input_len, escapes)) {
        // The stream is sure to fit: build it in place, which saves a buffer
        // of the input's size and a copy of the stream. Nothing is written
        // past its end.
        OutputBuffer out(output, output_cap);
        write_stream(input, input_len, first_escape, max_entries, sample_bytes,
                     BodyTokens::kReplayWhenCounted, scan_kernel(), out);
        *output_len = out.size();
        return STATUS_OK;
    }
    // It may not fit: build it aside, so that output stays untouched unless it does.
    OutputBuffer stream(longest_stream(input_len, escapes));
    write_stream(input, input_len, first_escape, max_entries, sample_bytes,
                 BodyTokens::kReplayWhenCounted, scan_kernel(), stream);
    if (stream.size() > output_cap) return STATUS_OUTPUT_TOO_SMALL;
    std::memcpy(output, stream.data(), stream.size());
    *output_len = stream.size();
    return STATUS_OK;
}

}  // namespace vesk::stx
