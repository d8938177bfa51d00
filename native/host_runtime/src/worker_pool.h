// The persistent worker threads that run a launch's blocks in parallel with
// the launching thread. Started on first use, joined at unload.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace host_runtime::detail {

class WorkerPool {
public:
    static WorkerPool& instance();

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }

    // Runs task(context) on `helpers` workers (at most size()) and on the
    // calling thread, and returns once every one has finished. One call at a
    // time: launches are serialised by the default stream.
    void run(unsigned helpers, void (*task)(void*), void* context);

    ~WorkerPool();

private:
    explicit WorkerPool(unsigned workers);
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::vector<std::thread> threads_;
    uint64_t generation_ = 0;
    unsigned wanted_ = 0;   // helpers asked for in this generation
    unsigned claimed_ = 0;  // helpers that took the task
    unsigned running_ = 0;  // helpers not finished yet
    void (*task_)(void*) = nullptr;
    void* context_ = nullptr;
    bool stopping_ = false;
};

}  // namespace host_runtime::detail
