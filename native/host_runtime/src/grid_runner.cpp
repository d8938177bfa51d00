/*
 * Hands out a launch's blocks through a shared atomic counter. Each participating thread, the
 * launcher included, takes the next linear index until none are left or a fault is flagged.
 */
#include "grid_runner.h"

#include <algorithm>
#include <exception>

#include "device_float_mode.h"
#include "block_scheduler.h"
#include "stack_overrun_guard.h"
#include "worker_pool.h"

namespace host_runtime::detail {
namespace {

// x varies fastest. For grid (4,3,2), linear 17 gives x=17%4=1, y=17/4%3=1, z=17/12=1.
uint3 block_index(const dim3& grid, uint64_t linear) {
    return {static_cast<unsigned>(linear % grid.x), static_cast<unsigned>(linear / grid.x % grid.y),
            static_cast<unsigned>(linear / (uint64_t{grid.x} * grid.y))};
}

}  // namespace

void run_blocks(LaunchJob& job) {
    arm_stack_overrun_guard();
    DeviceFloatMode device_float_mode;
    try {
        while (!job.faulted.load(std::memory_order_relaxed)) {
            const uint64_t linear = job.next_block.fetch_add(1, std::memory_order_relaxed);
            if (linear >= job.block_count) break;
            run_block(job, block_index(job.grid, linear));
        }
    } catch (const std::exception& error) {
        job.report_runtime_failure(error.what());  // fiber stacks could not be mapped
    }
}

void run_grid(LaunchJob& job) {
    // A single block runs on this thread without involving the pool.
    if (job.block_count == 1) {
        run_blocks(job);
        return;
    }
    WorkerPool& pool = WorkerPool::instance();
    // One helper fewer than blocks, because the caller runs blocks too. For example, 3 blocks with
    // 8 workers gives 2 helpers.
    const uint64_t helpers = std::min<uint64_t>(pool.size(), job.block_count - 1);
    pool.run(static_cast<unsigned>(helpers), [](void* context) { run_blocks(*static_cast<LaunchJob*>(context)); },
             &job);
}

}  // namespace host_runtime::detail
