/*
 * Keeps worker threads parked on one condition variable. `run` publishes a task under the mutex
 * and bumps the generation; up to `wanted_` workers claim it, run it outside the lock and count
 * `running_` down. Meanwhile the caller runs the task too, then waits for that count to reach
 * zero.
 */
#include "worker_pool.h"

#include <algorithm>

namespace host_runtime::detail {

// hardware_concurrency may return 0; the max keeps the subtraction from wrapping, giving zero
// workers on one core.
WorkerPool& WorkerPool::instance() {
    // The launching thread works too, so one thread fewer than cores.
    static WorkerPool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
    return pool;
}

WorkerPool::WorkerPool(unsigned workers) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::run(unsigned helpers, void (*task)(void*), void* context) {
    helpers = std::min(helpers, size());
    if (helpers > 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            task_ = task;
            context_ = context;
            wanted_ = helpers;
            claimed_ = 0;
            running_ = helpers;
            ++generation_;
        }
        wake_.notify_all();
    }
    task(context);
    if (helpers > 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waiting here keeps `task` and `context` valid until every helper has returned.
        finished_.wait(lock, [this] { return running_ == 0; });
    }
}

void WorkerPool::work() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // `seen` stops a worker from taking the same generation twice.
        wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && claimed_ < wanted_); });
        if (stopping_) return;
        seen = generation_;
        ++claimed_;
        void (*task)(void*) = task_;
        void* context = context_;
        lock.unlock();
        task(context);
        lock.lock();
        if (--running_ == 0) finished_.notify_one();
    }
}

}  // namespace host_runtime::detail
