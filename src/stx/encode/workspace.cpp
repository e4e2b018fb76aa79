#include "stx/encode/workspace.hpp"

#include <new>

#include "common/heap.hpp"

namespace vesk::stx {

namespace {

Workspace* create_workspace() noexcept {
    return new (heap_allocate(sizeof(Workspace))) Workspace();
}

void destroy_workspace(Workspace* workspace) noexcept {
    if (workspace == nullptr) return;
    workspace->~Workspace();
    heap_free(workspace);
}

// The one piece of state the library keeps: each thread's workspace, made at
// its first encode and freed when the thread ends.
struct ThreadWorkspace {
    Workspace* workspace = nullptr;
    bool leased = false;

    ~ThreadWorkspace() { destroy_workspace(workspace); }
};

thread_local ThreadWorkspace thread_workspace;

}  // namespace

void Workspace::trim(std::size_t bound) noexcept {
    if (memory_bytes() <= bound) return;
    log.release_memory();
    if (memory_bytes() <= bound) return;
    selection.index_of_entry.release();
    if (memory_bytes() <= bound) return;
    table.release_memory();
}

WorkspaceLease::WorkspaceLease() noexcept {
    ThreadWorkspace& kept = thread_workspace;
    own_ = kept.leased;
    if (own_) {
        workspace_ = create_workspace();
        return;
    }
    if (kept.workspace == nullptr) kept.workspace = create_workspace();
    kept.leased = true;
    workspace_ = kept.workspace;
}

WorkspaceLease::~WorkspaceLease() {
    if (own_) {
        destroy_workspace(workspace_);
        return;
    }
    workspace_->trim(kKeptWorkspaceBytes);
    thread_workspace.leased = false;
}

}  // namespace vesk::stx
