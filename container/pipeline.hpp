// Blocks worked on by a fixed set of threads and taken back in their order.
// The caller's thread fills a slot, submits it, and takes the oldest slot
// back once it is done; slots are reused, so their buffers are too. With
// one thread, work runs at submit on the caller's thread; with more, the
// threads start at the second submit, and a slot taken back before then is
// worked on the caller's thread: one block alone starts no thread, unless
// the caller starts them sooner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk::container::detail {

template <class Slot>
class Pipeline {
  public:
    // `work(slot, worker)` runs on worker number `worker` (0 to threads-1).
    Pipeline(unsigned threads, std::function<void(Slot&, unsigned)> work)
        : threads_(threads), work_(std::move(work)) {}

    ~Pipeline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_workers_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Slots in flight: submitted and not yet taken back.
    std::size_t in_flight() const { return order_.size(); }

    // A slot to fill: a reused one when there is one.
    std::unique_ptr<Slot> take_free() {
        if (free_.empty()) return std::make_unique<Slot>();
        std::unique_ptr<Slot> slot = std::move(free_.back());
        free_.pop_back();
        return slot;
    }

    void give_back(std::unique_ptr<Slot> slot) { free_.push_back(std::move(slot)); }

    // Starts the threads before the second submit, once the caller knows
    // more than one slot will come: the first then need not wait for the
    // second to be filled.
    void start() {
        if (threads_ > 1) start_workers();
    }

    void submit(std::unique_ptr<Slot> slot) {
        Entry& entry = order_.emplace_back();
        entry.slot = std::move(slot);
        if (threads_ <= 1) {
            work_here(entry);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(&entry);
        }
        if (workers_.empty() && order_.size() < 2) return;
        start_workers();
        wake_workers_.notify_one();
    }

    // Waits for the oldest slot and takes it back; rethrows what its work
    // threw. Only with in_flight() > 0.
    std::unique_ptr<Slot> take_oldest() {
        Entry& entry = order_.front();
        if (workers_.empty() && !entry.done) {
            queue_.clear();  // it was alone there, and no thread will come for it
            work_here(entry);
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [&] { return entry.done; });
        }
        std::exception_ptr error = entry.error;
        std::unique_ptr<Slot> slot = std::move(entry.slot);
        order_.pop_front();
        if (error) {
            free_.push_back(std::move(slot));
            std::rethrow_exception(error);
        }
        return slot;
    }

    bool oldest_done() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !order_.empty() && order_.front().done;
    }

  private:
    struct Entry {
        std::unique_ptr<Slot> slot;
        bool done = false;
        std::exception_ptr error;
    };

    // On the caller's thread, as worker 0: no thread works then.
    void work_here(Entry& entry) {
        try {
            work_(*entry.slot, 0);
        } catch (...) {
            entry.error = std::current_exception();
        }
        entry.done = true;
    }

    // Fewer threads than asked for still do all the work; none at all is
    // reported like memory that cannot be had.
    void start_workers() {
        if (!workers_.empty()) return;
        for (unsigned w = 0; w < threads_; ++w) {
            try {
                workers_.emplace_back([this, w] { run(w); });
            } catch (const std::system_error&) {
                if (workers_.empty()) throw std::bad_alloc();
                break;
            }
        }
    }

    void run(unsigned worker) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_workers_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;  // queued work is dropped: nobody takes it back
            Entry* entry = queue_.front();
            queue_.pop_front();
            lock.unlock();
            std::exception_ptr error;
            try {
                work_(*entry->slot, worker);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            entry->error = error;
            entry->done = true;
            done_.notify_all();
        }
    }

    const unsigned threads_;
    const std::function<void(Slot&, unsigned)> work_;
    // Owned by the caller's thread; entries stay put in a deque while others
    // are added or removed at the ends.
    std::deque<Entry> order_;
    std::vector<std::unique_ptr<Slot>> free_;

    std::mutex mutex_;
    std::condition_variable wake_workers_;
    std::condition_variable done_;
    std::deque<Entry*> queue_;  // submitted, not started
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace vesk::container::detail
