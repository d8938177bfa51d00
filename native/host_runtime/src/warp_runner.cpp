#include "warp_runner.h"

#include <boost/context/detail/exception.hpp>
#include <boost/context/preallocated.hpp>
#include <boost/context/stack_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace host_runtime::detail {
namespace {

namespace bc = boost::context;

// Thrown inside the other lanes of a faulted warp to unwind their stacks.
struct LaneAbandoned {};

// The stacks belong to the WarpRunner, not to the fibers.
struct BorrowedStack {
    bc::stack_context allocate() { std::abort(); }
    void deallocate(bc::stack_context&) noexcept {}
};

// The lane running on this thread; lanes never move between threads.
thread_local Lane* t_current_lane __attribute__((tls_model("initial-exec"))) = nullptr;

[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "host_runtime: %s used outside a kernel\n", what);
    std::abort();
}

uint32_t bit(int lane) { return uint32_t{1} << lane; }

}  // namespace

WarpRunner::WarpRunner() : stacks_(kWarpLanes) {
    for (int id = 0; id < kWarpLanes; ++id) {
        lanes_[id].id = id;
        lanes_[id].runner = this;
        FiberStack& stack = stacks_[static_cast<size_t>(id)];
        bounds_[id] = stack.bounds();
        bc::stack_context context;
        context.size = stack.size();
        context.sp = stack.top();
        Lane& lane = lanes_[id];
        contexts_[id] = bc::fiber(std::allocator_arg, bc::preallocated(stack.top(), stack.size(), context),
                                  BorrowedStack{},
                                  [&lane](bc::fiber&& from) { return lane.runner->lane_main(lane, std::move(from)); });
    }
}

WarpRunner::~WarpRunner() {
    terminating_ = true;
    for (int id = 0; id < kWarpLanes; ++id)
        if (contexts_[id]) transfer(id);
}

WarpState WarpRunner::start(LaunchJob& job, uint3 block_idx, uint64_t first_thread, uint64_t threads) {
    job_ = &job;
    block_idx_ = block_idx;
    round_ = WarpRound{};
    abandoning_ = false;
    faulted_ = false;
    live_ = 0;
    for (int id = 0; id < kWarpLanes; ++id) {
        const uint64_t linear = first_thread + static_cast<unsigned>(id);
        if (linear >= threads) {
            round_.absent |= bit(id);
            continue;
        }
        assign(lanes_[id], static_cast<unsigned>(linear));
        live_ |= bit(id);
    }
    ready_ = live_;
    return run_rounds();
}

WarpState WarpRunner::release() {
    ready_ = round_.at_barrier;
    round_.at_barrier = 0;
    round_.waiting = 0;
    return run_rounds();
}

void WarpRunner::abandon() { unwind(); }

unsigned WarpRunner::collective(Lane& lane, const WarpCall& call) {
    if (abandoning_) throw LaneAbandoned{};
    round_.calls[lane.id] = call;
    round_.waiting |= bit(lane.id);
    if (call.op == WarpOp::barrier) round_.at_barrier |= bit(lane.id);
    // The last lane of a common round completes it and hands straight on to the
    // first, sparing the trip through the scheduler; any other round goes there.
    if (ready_ == 0 && resolve_whole_warp_round(round_)) {
        round_.waiting = 0;
        ready_ = kAllLanes;
    }
    pass_on();
    if (abandoning_) throw LaneAbandoned{};
    return round_.results[lane.id];
}

void WarpRunner::report(int lane, const std::string& what) {
    faulted_ = true;
    ready_ = 0;  // the lanes not yet run this round wait for the unwinding
    job_->report_fault(block_idx_, lanes_[lane].indices.thread_idx, lane, what);
}

bool WarpRunner::overran(int lane, const void* address, StackOverrun& overrun) const {
    const FiberStack& stack = stacks_[static_cast<size_t>(lane)];
    if (!stack.guard_holds(address)) return false;
    overrun = {job_->kernel_name, lanes_[lane].indices.thread_idx, block_idx_, stack.size()};
    return true;
}

// Rounds until every live lane has ended or waits at the barrier.
WarpState WarpRunner::run_rounds() {
    for (;;) {
        run_ready_lanes();
        if (faulted_) break;
        const uint32_t in_warp_calls = round_.waiting & ~round_.at_barrier;
        if (in_warp_calls == 0) return round_.at_barrier != 0 ? WarpState::at_barrier : WarpState::finished;
        if (auto fault = resolve_round(round_)) {
            report(fault->lane, fault->what);
            break;
        }
        ready_ = in_warp_calls;
        round_.waiting = round_.at_barrier;
    }
    unwind();
    return WarpState::faulted;
}

// Unwinds every lane still inside the kernel, and lets the ones that have not
// started skip it.
void WarpRunner::unwind() {
    abandoning_ = true;
    ready_ = live_ & ~round_.exited;
    run_ready_lanes();
}

void WarpRunner::assign(Lane& lane, unsigned linear) {
    const dim3& dim = job_->block;
    lane.indices.thread_idx = {linear % dim.x, linear / dim.x % dim.y, linear / (dim.x * dim.y)};
    lane.indices.block_idx = block_idx_;
    lane.indices.block_dim = job_->block;
    lane.indices.grid_dim = job_->grid;
}

void WarpRunner::run_ready_lanes() {
    if (ready_ != 0) transfer(take_ready());
}

int WarpRunner::take_ready() {
    const int next = __builtin_ctz(ready_);
    ready_ &= ready_ - 1;
    return next;
}

// From a lane: on to the next ready lane, or back to the scheduler.
void WarpRunner::pass_on() { transfer(ready_ != 0 ? take_ready() : kScheduler); }

// Suspends the running context and resumes `target`. Whoever resumes this
// context later hands over its own suspended context through `came_from_`.
void WarpRunner::transfer(int target) {
    const int self = running_;
    came_from_ = self;
    running_ = target;
    t_current_lane = target < kWarpLanes ? &lanes_[target] : nullptr;
    sanitizer_start_switch(&fake_stacks_[self], bounds_[target]);
    bc::fiber suspended = std::move(contexts_[target]).resume();
    arrived(fake_stacks_[self]);
    contexts_[came_from_] = std::move(suspended);
}

void WarpRunner::arrived(void* fake_stack) {
    sanitizer_finish_switch(fake_stack, came_from_ == kScheduler ? &bounds_[kScheduler] : nullptr);
}

bc::fiber WarpRunner::lane_main(Lane& lane, bc::fiber&& from) {
    arrived(nullptr);
    contexts_[came_from_] = std::move(from);
    while (!terminating_) {
        if (!abandoning_) run_kernel_thread(lane);
        round_.exited |= bit(lane.id);
        pass_on();
    }
    came_from_ = lane.id;
    running_ = kScheduler;
    t_current_lane = nullptr;
    sanitizer_start_switch(nullptr, bounds_[kScheduler]);
    return std::move(contexts_[kScheduler]);
}

void WarpRunner::run_kernel_thread(Lane& lane) {
    try {
        job_->thunk(job_->kernel, job_->args);
    } catch (const bc::detail::forced_unwind&) {
        throw;  // Boost unwinding a fiber it destroys
    } catch (const LaneAbandoned&) {
    } catch (const std::exception& error) {
        report(lane.id, std::string("threw an exception: ") + error.what());
    } catch (...) {
        report(lane.id, "threw an exception");
    }
}

bool running_lane_overran(const void* address, StackOverrun& overrun) {
    const Lane* lane = t_current_lane;
    return lane != nullptr && lane->runner->overran(lane->id, address, overrun);
}

}  // namespace host_runtime::detail

namespace host_runtime {

const LaneIndices& current_lane() {
    detail::Lane* lane = detail::t_current_lane;
    if (lane == nullptr) detail::misuse("threadIdx, blockIdx, blockDim or gridDim");
    return lane->indices;
}

unsigned int warp_collective(WarpOp op, const char* call, unsigned int mask, unsigned int word, int lane_arg,
                             int width) {
    detail::Lane* lane = detail::t_current_lane;
    if (lane == nullptr) detail::misuse(call);
    return lane->runner->collective(*lane, detail::WarpCall{op, call, mask, word, lane_arg, width});
}

void block_barrier(const char* file, int line) {
    detail::Lane* lane = detail::t_current_lane;
    if (lane == nullptr) detail::misuse("__syncthreads");
    lane->runner->collective(*lane, detail::WarpCall{WarpOp::barrier, "__syncthreads", 0, 0, line, 0, file});
}

}  // namespace host_runtime
