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
// its first encode and freed when the thread ends. The record itself has no
// destructor, so it stays readable while other objects of the thread are
// destroyed, and a host's encode from one of their destructors still works.
struct ThreadWorkspace {
    Workspace* workspace = nullptr;
    bool leased = false;
    bool ended = false;  // the workspace is gone for good: leases are the call's own
};
thread_local ThreadWorkspace thread_workspace;

// Frees the thread's workspace when the thread ends.
struct WorkspaceReaper {
    WorkspaceReaper() noexcept = default;
    WorkspaceReaper(const WorkspaceReaper&) = delete;
    WorkspaceReaper& operator=(const WorkspaceReaper&) = delete;
    ~WorkspaceReaper() {
        destroy_workspace(thread_workspace.workspace);
        thread_workspace.workspace = nullptr;
        thread_workspace.ended = true;
    }
};

Workspace* thread_workspace_made() noexcept {
    static thread_local WorkspaceReaper reaper;
    return create_workspace();
}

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
    own_ = kept.leased || kept.ended;
    if (own_) {
        workspace_ = create_workspace();
        return;
    }
    if (kept.workspace == nullptr) kept.workspace = thread_workspace_made();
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
