// The encoder's working memory, which each thread keeps from one call to the
// next.
#pragma once

#include <cstddef>

#include "stx/encode/body_writer.hpp"
#include "stx/encode/count_table.hpp"
#include "stx/encode/dictionary.hpp"
#include "stx/encode/token_log.hpp"

namespace vesk::stx {

// Everything an encode works in. The parts that grow with the text keep what
// they took, so a thread that encodes again and again takes no fresh memory
// from the heap once they are large enough for its texts: the system may
// reclaim freed pages whenever the host frees memory of its own, and each
// fresh page costs a page fault when first touched.
struct Workspace {
    TokenCountTable table;
    TokenLog log;
    Selection selection;
    EntryIndex entry_index;

    // What the parts that grow hold.
    std::size_t memory_bytes() const noexcept {
        return table.memory_bytes() + log.memory_bytes() + selection.index_of_entry.bytes();
    }
    // Gives memory back, the token log first, until no more than `bound`
    // bytes are held.
    void trim(std::size_t bound) noexcept;
};

// The most that a thread keeps between calls: the tables and the token log of
// 64 MiB of code fit. A call that needs more gives the rest back on return;
// the token log is dropped where it would not fit.
inline constexpr std::size_t kKeptWorkspaceBytes = std::size_t{64} << 20;

// The calling thread's workspace for one call; it is trimmed to
// kKeptWorkspaceBytes when the lease ends, and freed when the thread ends. A
// lease taken while the thread's workspace is leased gets one of its own.
class WorkspaceLease {
  public:
    WorkspaceLease() noexcept;
    ~WorkspaceLease();
    WorkspaceLease(const WorkspaceLease&) = delete;
    WorkspaceLease& operator=(const WorkspaceLease&) = delete;

    Workspace& operator*() const noexcept { return *workspace_; }

  private:
    Workspace* workspace_;
    bool own_;  // not the thread's: freed when the lease ends
};

}  // namespace vesk::stx
