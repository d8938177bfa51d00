/*
 * Runs one block of a launch on the calling host thread: it starts the block's warps one after
 * another, then keeps releasing the warps that rest at a block barrier until none rests. Each host
 * thread has its own BlockRunner, whose WarpRunner objects are kept and reused for later blocks;
 * the free ones sit at the front of its vector. Before each release round the scheduler checks
 * that every thread of the block waits at the same barrier, and it reports the first thread that
 * does not through the lead warp. A fault, whether reported by a warp or flagged on the job,
 * abandons the warps still resting and ends the block.
 */
#include "block_scheduler.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "warp_runner.h"

namespace host_runtime::detail {
namespace {

uint32_t bit(int lane) { return uint32_t{1} << lane; }

// The lane that reports the fault, the warp holding that lane, and the message text.
struct BarrierFault {
    WarpRunner* warp;
    int lane;
    std::string what;
};

std::string thread_text(const uint3& t) {
    return "(" + std::to_string(t.x) + "," + std::to_string(t.y) + "," + std::to_string(t.z) + ")";
}

// One host thread's warps. Warp runners are made as a block first needs them
// and kept for the thread's later blocks.
class BlockRunner {
public:
    void run_block(LaunchJob& job, uint3 block_idx) {
        job_ = &job;
        // Formed in 64 bits because the product of three unsigned dimensions can exceed 32 bits.
        const uint64_t threads = uint64_t{job.block.x} * job.block.y * job.block.z;
        // Rounds up: with 32 lanes, 100 threads give 4 warps, the last one holding 4 threads.
        const size_t warp_count = static_cast<size_t>((threads + kWarpLanes - 1) / kWarpLanes);
        warps_.assign(warp_count, nullptr);
        // Every runner kept from earlier blocks counts as free, because each block gives back all
        // of its runners before it returns.
        free_count_ = runners_.size();
        for (size_t k = 0; k < warp_count; ++k) {
            // Another block's fault on the same job stops this block before it starts any further
            // warps.
            if (job.faulted.load(std::memory_order_relaxed)) return abandon_resting();
            WarpRunner* warp = take_runner();
            if (!settle(k, warp, warp->start(job, block_idx, k * kWarpLanes, threads))) return abandon_resting();
        }
        // Each round releases every resting warp once, in block order; the block ends when no warp
        // rests.
        while (any_resting()) {
            if (job.faulted.load(std::memory_order_relaxed)) return abandon_resting();
            // Warps are released only once every thread of the block waits at one barrier, so a
            // mismatch is reported before any warp moves.
            if (auto fault = check_barrier()) {
                fault->warp->report(fault->lane, fault->what);
                return abandon_resting();
            }
            for (size_t k = 0; k < warp_count; ++k) {
                WarpRunner* warp = warps_[k];
                if (warp == nullptr) continue;
                // The slot is cleared before release; settle refills it only if the warp rests at
                // a barrier again.
                warps_[k] = nullptr;
                if (!settle(k, warp, warp->release())) return abandon_resting();
            }
        }
    }

private:
    // Records where warp k stands; false when it faulted.
    bool settle(size_t k, WarpRunner* warp, WarpState state) {
        // A resting warp keeps its slot; a warp in any other state gives its runner back, and only
        // finished counts as success.
        if (state == WarpState::at_barrier) {
            warps_[k] = warp;
            return true;
        }
        give_back(warp);
        return state == WarpState::finished;
    }

    WarpRunner* take_runner() {
        if (free_count_ == 0) {
            // The pool grows only when every runner is taken; unique_ptr keeps each runner's
            // address stable when the vector reallocates.
            runners_.push_back(std::make_unique<WarpRunner>());
            return runners_.back().get();
        }
        // Runners [0, free_count_) are free; a taken one moves past the boundary.
        --free_count_;
        return runners_[free_count_].get();
    }

    void give_back(WarpRunner* warp) {
        // Searches only the taken range; swapping the runner into slot free_count_ and then
        // bumping the boundary moves it into the free range.
        for (size_t k = free_count_; k < runners_.size(); ++k) {
            if (runners_[k].get() != warp) continue;
            std::swap(runners_[k], runners_[free_count_]);
            ++free_count_;
            return;
        }
    }

    bool any_resting() const {
        for (WarpRunner* warp : warps_)
            if (warp != nullptr) return true;
        return false;
    }

    void abandon_resting() {
        for (WarpRunner*& warp : warps_) {
            if (warp == nullptr) continue;
            // Abandoned runners return to the pool, so the next block can reuse them.
            warp->abandon();
            give_back(warp);
            warp = nullptr;
        }
    }

    uint3 thread_of(uint64_t linear) const {
        const dim3& dim = job_->block;
        // Splits the linear index x-fastest: in an (8,4,2) block, 37 gives x = 37 % 8 = 5, y = 37
        // / 8 % 4 = 0, z = 37 / 32 = 1.
        return {static_cast<unsigned>(linear % dim.x), static_cast<unsigned>(linear / dim.x % dim.y),
                static_cast<unsigned>(linear / (uint64_t{dim.x} * dim.y))};
    }

    // With every warp resting or finished: the lowest waiting thread leads, and
    // the first thread in block order that is not waiting at the same barrier
    // is the fault.
    std::optional<BarrierFault> check_barrier() const {
        WarpRunner* lead_warp = nullptr;
        for (WarpRunner* warp : warps_) {
            if (warp != nullptr) {
                lead_warp = warp;
                break;
            }
        }
        // Relies on being called only while some warp rests, so lead_warp is not null, and on that
        // warp having a lane at the barrier; __builtin_ctz picks its lowest waiting lane.
        const int lead = __builtin_ctz(lead_warp->at_barrier());
        const WarpCall& at = lead_warp->call(lead);
        auto fault = [&](const uint3& thread, const std::string& where) {
            return BarrierFault{lead_warp, lead, describe(at) + " waits for thread " + thread_text(thread) + ", which " + where};
        };
        for (size_t k = 0; k < warps_.size(); ++k) {
            const WarpRunner* warp = warps_[k];
            // A finished warp's threads have all exited, its first one too.
            if (warp == nullptr) return fault(thread_of(uint64_t{k} * kWarpLanes), "has exited");
            // The scan stops at the first lane whose live bit is clear.
            for (int lane = 0; lane < kWarpLanes && (warp->live() & bit(lane)); ++lane) {
                if (warp->exited() & bit(lane)) return fault(warp->thread_idx(lane), "has exited");
                // Every live thread must wait at the lead thread's barrier, compared by
                // same_barrier.
                if (!same_barrier(warp->call(lane), at))
                    return fault(warp->thread_idx(lane), "is waiting in " + describe(warp->call(lane)));
            }
        }
        return std::nullopt;
    }

    LaunchJob* job_ = nullptr;
    std::vector<std::unique_ptr<WarpRunner>> runners_;
    size_t free_count_ = 0;
    std::vector<WarpRunner*> warps_;  // the block's warps in order: resting, or null
};

// One runner per host thread, made on that thread's first block and kept for as long as the thread
// lives.
thread_local std::unique_ptr<BlockRunner> t_block_runner;

}  // namespace

void run_block(LaunchJob& job, uint3 block_idx) {
    if (!t_block_runner) t_block_runner = std::make_unique<BlockRunner>();
    t_block_runner->run_block(job, block_idx);
}

}  // namespace host_runtime::detail
