// The tokens that counting met, kept for the body pass to replay.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/fatal.hpp"
#include "common/heap.hpp"
#include "stx/encode/scanner.hpp"
#include "stx/format.hpp"

namespace vesk::stx {

// The tokens of the sample windows in order, each with its entry in the count
// table, as counting met them: the body pass replays them instead of scanning
// and looking these tokens up again, and scans only the rest of the input (no
// window boundary splits a run, so the tokens are the same). A token takes 4
// bytes (length, gap since the previous token, entry); a gap of 63 bytes or
// more takes extra records, and each window opens with a marker. The records
// fill 64 KiB blocks, which are never copied and never hold much unused room,
// and which the log keeps for the next text it logs. The log takes up to a
// token in every 6 counted bytes (code has one in about every 12, prose in
// about every 6), no more than the room it is given, and entries below 2^20;
// past any of these it is dropped and the body pass scans everything.
class TokenLog {
  public:
    // Takes no memory until start().
    TokenLog() noexcept = default;

    // For the tokens of `counted_bytes` bytes in at most 3 windows, in about
    // `room_bytes` of memory at most.
    void start(std::size_t counted_bytes, std::size_t room_bytes) noexcept {
        drop();
        limit_ = std::min(most_tokens(counted_bytes), room_bytes / sizeof(std::uint32_t));
        kept_ = true;
    }
    // The most the log records of `counted_bytes` bytes, given room enough.
    static std::size_t most_tokens(std::size_t counted_bytes) noexcept {
        return counted_bytes / 6 + 16;
    }
    // The tokens recorded from now on belong to `window`, which comes after
    // the windows before it.
    void begin_window(const ScanRange& window) noexcept {
        if (!kept_) return;
        VESK_CHECK(window_count_ < windows_.size());
        windows_[window_count_] = window;
        push(static_cast<std::uint32_t>((window_count_ << kCodeBits) | kWindowCode));
        ++window_count_;
        last_end_ = window.lo;
    }
    bool kept() const noexcept { return kept_; }
    // Forgets the records; the blocks stay for the next start().
    void drop() noexcept {
        kept_ = false;
        used_blocks_ = 0;
        next_ = end_ = nullptr;
        size_ = 0;
        last_end_ = 0;
        window_count_ = 0;
    }
    void release_memory() noexcept {
        drop();
        blocks_ = HeapVector<HeapArray<std::uint32_t>>();
    }
    std::size_t memory_bytes() const noexcept {
        return blocks_.size() * kBlockRecords * sizeof(std::uint32_t);
    }

    [[gnu::always_inline]] void record(const Token& token, std::size_t entry) noexcept {
        if (!kept_) return;
        std::size_t gap = token.position - last_end_;
        while (gap >= kGapLimit) [[unlikely]] {
                const std::size_t skip = std::min(gap, kMaxSkip);
                push(static_cast<std::uint32_t>((skip << kCodeBits) | kSkipCode));
                gap -= skip;
            }
        if (entry >= kEntryLimit) [[unlikely]] {
            drop();
            return;
        }
        push(static_cast<std::uint32_t>((entry << kEntryShift) | (gap << kCodeBits) |
                                        (token.length - kMinTokenLength)));
        last_end_ = token.position + token.length;
    }

    // visit(const std::uint32_t* records, std::size_t count) for each block
    // of records, in order.
    template <class Visit>
    void for_each_block(Visit&& visit) const {
        std::size_t left = size_;
        for (std::size_t i = 0; i < used_blocks_; ++i) {
            const std::size_t count = std::min(left, kBlockRecords);
            visit(blocks_[i].data(), count);
            left -= count;
        }
    }

    // A record opens a window (and the tokens after it start from the
    // window's start), moves the position on by skip_of() bytes, or holds a
    // token that starts gap_of() bytes after the previous one ends.
    static bool is_mark(std::uint32_t record) noexcept {
        return (record & kCodeMask) >= kWindowCode;
    }
    static bool is_window(std::uint32_t record) noexcept {
        return (record & kCodeMask) == kWindowCode;
    }
    const ScanRange& window_of(std::uint32_t record) const noexcept {
        return windows_[record >> kCodeBits];
    }
    static std::size_t skip_of(std::uint32_t record) noexcept { return record >> kCodeBits; }
    static std::size_t length_of(std::uint32_t record) noexcept {
        return (record & kCodeMask) + kMinTokenLength;
    }
    static std::size_t gap_of(std::uint32_t record) noexcept {
        return (record >> kCodeBits) & kCodeMask;
    }
    static std::size_t entry_of(std::uint32_t record) noexcept { return record >> kEntryShift; }

  private:
    static constexpr unsigned kCodeBits = 6;
    static constexpr std::uint32_t kCodeMask = (1u << kCodeBits) - 1;
    static constexpr std::uint32_t kSkipCode = kCodeMask;  // lengths take codes 0 to 61
    static constexpr std::uint32_t kWindowCode = kCodeMask - 1;
    static constexpr std::size_t kGapLimit = kCodeMask + 1;
    static constexpr std::size_t kMaxSkip = (std::size_t{1} << (32 - kCodeBits)) - 1;
    static constexpr unsigned kEntryShift = 2 * kCodeBits;
    static constexpr std::size_t kEntryLimit = std::size_t{1} << (32 - kEntryShift);
    static_assert(kMaxTokenLength - kMinTokenLength < kWindowCode);

    static constexpr std::size_t kBlockRecords = 16384;

    void push(std::uint32_t record) noexcept {
        if (next_ == end_) [[unlikely]] {
            if (size_ >= limit_) {
                drop();
                return;
            }
            if (used_blocks_ == blocks_.size()) blocks_.emplace_back(kBlockRecords);
            next_ = blocks_[used_blocks_++].data();
            end_ = next_ + kBlockRecords;
        }
        *next_++ = record;
        ++size_;
    }

    HeapVector<HeapArray<std::uint32_t>> blocks_;  // the first used_blocks_ hold the records
    std::size_t used_blocks_ = 0;
    std::uint32_t* next_ = nullptr;  // room left in the last block: [next_, end_)
    std::uint32_t* end_ = nullptr;
    std::size_t size_ = 0;
    std::size_t limit_ = 0;
    std::size_t last_end_ = 0;
    std::array<ScanRange, 3> windows_{};
    std::size_t window_count_ = 0;
    bool kept_ = false;
};

}  // namespace vesk::stx
