// The 32 lanes of one warp as fibers that take turns: a lane that reaches a
// warp-level call, the block barrier or the end of its kernel thread passes
// control straight to the next lane of the round, the last one back to the
// scheduler (the host thread's own stack), which then completes the round's
// collectives. A warp whose live lanes all wait at the barrier rests until the
// block releases it.
#pragma once

#include <boost/context/fiber.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fiber_stack.h"
#include "launch_job.h"
#include "warp_collectives.h"

namespace host_runtime::detail {

class WarpRunner;

// A lane that ran past the end of its stack, as its diagnostic names it.
struct StackOverrun {
    const char* kernel;
    uint3 thread_idx;
    uint3 block_idx;
    size_t stack_bytes;
};

// Whether the fault at `address` is the lane running on this thread overrunning
// its stack; fills `overrun` if so. Safe to call from a signal handler.
bool running_lane_overran(const void* address, StackOverrun& overrun);

struct Lane {
    LaneIndices indices;
    int id = 0;
    WarpRunner* runner = nullptr;
};

// Where a warp stands when control comes back to the block.
enum class WarpState { finished, at_barrier, faulted };

class WarpRunner {
public:
    WarpRunner();
    ~WarpRunner();  // lets every lane fiber return, so nothing is left on their stacks
    WarpRunner(const WarpRunner&) = delete;
    WarpRunner& operator=(const WarpRunner&) = delete;

    // Runs threads first_thread .. first_thread + 31 (those below `threads`) of
    // the block from their start.
    WarpState start(LaunchJob& job, uint3 block_idx, uint64_t first_thread, uint64_t threads);
    // Lets the lanes waiting at the barrier go on.
    WarpState release();
    // Unwinds every lane still inside the kernel (a fault elsewhere in the block).
    void abandon();

    // A lane's warp-level call or barrier: suspends it until the round completes.
    unsigned collective(Lane& lane, const WarpCall& call);

    // What the block's barrier check reads of a resting warp.
    uint32_t live() const { return live_; }
    uint32_t exited() const { return round_.exited; }
    uint32_t at_barrier() const { return round_.at_barrier; }
    const WarpCall& call(int lane) const { return round_.calls[lane]; }
    const uint3& thread_idx(int lane) const { return lanes_[lane].indices.thread_idx; }
    // Makes a fault of `lane` the launch's fault.
    void report(int lane, const std::string& what);
    // Whether `address` is in the guard page of `lane`'s stack; fills `overrun` if so.
    bool overran(int lane, const void* address, StackOverrun& overrun) const;

private:
    static constexpr int kScheduler = kWarpLanes;  // index of the thread's own context

    WarpState run_rounds();
    void unwind();
    void assign(Lane& lane, unsigned linear);
    void run_ready_lanes();
    int take_ready();
    void pass_on();
    void transfer(int target);
    void arrived(void* fake_stack);
    boost::context::fiber lane_main(Lane& lane, boost::context::fiber&& from);
    void run_kernel_thread(Lane& lane);

    std::vector<FiberStack> stacks_;
    Lane lanes_[kWarpLanes];
    boost::context::fiber contexts_[kWarpLanes + 1];  // the suspended lanes and scheduler
    StackBounds bounds_[kWarpLanes + 1];              // the scheduler's learned on first switch
    void* fake_stacks_[kWarpLanes + 1] = {};
    int running_ = kScheduler;
    int came_from_ = kScheduler;
    uint32_t ready_ = 0;  // lanes still to run in this round
    uint32_t live_ = 0;   // lanes that are threads of the block
    WarpRound round_;
    LaunchJob* job_ = nullptr;
    uint3 block_idx_{};
    bool abandoning_ = false;
    bool faulted_ = false;
    bool terminating_ = false;
};

}  // namespace host_runtime::detail
