#include "stx/encode/encode.hpp"

#include <algorithm>
#include <cstring>

#include "stx/encode/body_writer.hpp"
#include "stx/encode/counting.hpp"
#include "stx/encode/dictionary.hpp"
#include "stx/encode/scan_kernels.hpp"
#include "stx/encode/token_log.hpp"
#include "stx/encode/workspace.hpp"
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

void write_body(const std::uint8_t* input, std::size_t input_len, const Workspace& workspace,
                const ScanKernel& kernel, OutputBuffer& out) noexcept {
    const TokenLog& log = workspace.log;
    const std::uint8_t* const index_of_entry = workspace.selection.index_of_entry.data();
    BodyWriter body(input, input_len, out);
    if (!workspace.selection.dictionary.empty()) {
        const EntryIndex::Finder entries = workspace.entry_index.finder();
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
                    i += write_replayed(records + i, count - i, index_of_entry, end, body);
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

// Calls visit(ScanRange) for each stretch of the input outside the windows,
// in order: where the body pass scans rather than replays.
template <class Visit>
void for_each_gap(const SampleWindows& windows, std::size_t input_len, Visit&& visit) {
    std::size_t covered = 0;  // where the input not yet covered starts
    for (const ScanRange& window : windows) {
        if (window.lo > covered) visit(ScanRange{covered, window.lo});
        covered = std::max(covered, window.hi);
    }
    if (covered < input_len) visit(ScanRange{covered, input_len});
}

// Counts and selects the dictionary into `workspace`, and readies the entry
// index and the log for the body pass. Returns the windows counted.
SampleWindows choose_dictionary(const std::uint8_t* input, std::size_t input_len,
                                std::size_t max_entries, std::size_t sample_bytes,
                                BodyTokens tokens, const ScanKernel& kernel,
                                Workspace& workspace) noexcept {
    Selection& selection = workspace.selection;
    if (max_entries == 0) {
        // Without entries to fill, counting could not change the stream.
        selection.dictionary.clear();
        selection.counted_savings = 0;
        workspace.log.drop();
        return SampleWindows{};
    }
    const SampleWindows windows = count_tokens(input, input_len, sample_bytes, workspace.table,
                                               &workspace.log, kKeptWorkspaceBytes, kernel);
    select_dictionary(workspace.table, max_entries, selection);
    if (tokens == BodyTokens::kScan) workspace.log.drop();
    workspace.entry_index.assign(selection.dictionary);
    return windows;
}

// Whether the stream fits `capacity`, found without writing it: each
// occurrence of an entry saves its length less 2 bytes. The occurrences
// counted in the windows settle it, unless the capacity lies between what
// they leave and the longest stream; then a scan of the input outside the
// windows finds the others, until the stream fits.
bool stream_fits(const std::uint8_t* input, std::size_t input_len, std::size_t escapes,
                 const SampleWindows& windows, const Workspace& workspace,
                 std::size_t capacity) noexcept {
    const Selection& selection = workspace.selection;
    std::size_t length = kHeaderSize + selection.dictionary.records_size() + input_len + escapes -
                         selection.counted_savings;
    bool fits = length <= capacity;
    if (fits || selection.dictionary.empty()) return fits;
    const EntryIndex::Finder entries = workspace.entry_index.finder();
    for_each_gap(windows, input_len, [&](ScanRange gap) {
        TokenScanner scanner(input, gap);
        Token token;
        while (!fits && scanner.next(token)) {
            if (entries.match(input + token.position, token.length, input_len - token.position)
                    .found) {
                length -= token.length - 2;
                fits = length <= capacity;
            }
        }
    });
    return fits;
}

// Writes the whole stream for the dictionary in `workspace` into `out`.
void write_stream(const std::uint8_t* input, std::size_t input_len, const Workspace& workspace,
                  const ScanKernel& kernel, OutputBuffer& out) noexcept {
    const Dictionary& dictionary = workspace.selection.dictionary;
    out.append(kMagic.data(), kMagic.size());
    out.append_pair(static_cast<std::uint8_t>(dictionary.size() >> 8),
                    static_cast<std::uint8_t>(dictionary.size() & 0xFF));
    out.append(dictionary.records(), dictionary.records_size());
    write_body(input, input_len, workspace, kernel, out);
}

// Every entry saves at least a byte more than it costs, so the stream is never
// longer than this; for an input without 0xFF it is input_len + 6.
std::size_t longest_stream(std::size_t input_len, std::size_t escapes) noexcept {
    if (input_len > kLargestBufferBytes - kHeaderSize) fatal_length_too_large(input_len);
    return input_len + kHeaderSize + escapes;
}

// How many 0xFF bytes the input holds.
std::size_t count_escapes(const std::uint8_t* input, std::size_t input_len) noexcept {
    std::size_t count = 0;
    for (std::size_t at = find_escape(input, input_len, 0); at < input_len;
         at = find_escape(input, input_len, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

OutputBuffer encode_stream(const std::uint8_t* input, std::size_t input_len,
                           std::size_t max_entries, std::size_t sample_bytes, BodyTokens tokens,
                           const ScanKernel* kernel) noexcept {
    OutputBuffer out(longest_stream(input_len, count_escapes(input, input_len)));
    const ScanKernel& loops = kernel != nullptr ? *kernel : scan_kernel();
    const WorkspaceLease workspace;
    choose_dictionary(input, input_len, max_entries, sample_bytes, tokens, loops, *workspace);
    write_stream(input, input_len, *workspace, loops, out);
    return out;
}

vesk_status encode(const std::uint8_t* input, std::size_t input_len, std::size_t max_entries,
                   std::size_t sample_bytes, std::uint8_t* output, std::size_t output_cap,
                   std::size_t* output_len) noexcept {
    // Room for the longest stream of any input of this length (every byte an
    // 0xFF) needs no count of the escapes, which would be a pass of its own.
    const std::size_t longest_possible = longest_stream(input_len, input_len);
    const ScanKernel& kernel = scan_kernel();
    const WorkspaceLease workspace;
    const SampleWindows windows =
        choose_dictionary(input, input_len, max_entries, sample_bytes,
                          BodyTokens::kReplayWhenCounted, kernel, *workspace);
    // The stream is built in place, which needs room for all of it: with less
    // than the longest stream the input can give, it is measured first, so
    // that output stays untouched unless it fits. Nothing is written past its
    // end.
    if (output_cap < longest_possible) {
        const std::size_t escapes = count_escapes(input, input_len);
        if (output_cap < longest_stream(input_len, escapes) &&
            !stream_fits(input, input_len, escapes, windows, *workspace, output_cap)) {
            return STATUS_OUTPUT_TOO_SMALL;
        }
    }
    OutputBuffer out(output, output_cap);
    write_stream(input, input_len, *workspace, kernel, out);
    *output_len = out.size();
    return STATUS_OK;
}

}  // namespace vesk::stx
