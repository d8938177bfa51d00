// One accepted kernel launch while its blocks run: what to run, which block is
// next, and whether a lane has faulted (which stops the rest of the launch).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <host_runtime/cuda_host.h>

namespace host_runtime::detail {

struct LaunchJob {
    const char* kernel_name;
    dim3 grid;
    dim3 block;
    KernelThunk thunk;
    const void* kernel;
    const void* args;
    uint64_t block_count;
    std::atomic<uint64_t> next_block{0};
    std::atomic<bool> faulted{false};

    // The first fault of the launch prints one diagnostic line and makes the
    // device's error sticky; later ones (other blocks) are dropped.
    void report_fault(uint3 block_idx, uint3 thread_idx, int lane, const std::string& what);
    // A failure of the runtime itself while running blocks, not of a lane.
    void report_runtime_failure(const char* what);
};

// Runs the blocks of `job` that are left, one at a time, on the calling thread.
void run_blocks(LaunchJob& job);

}  // namespace host_runtime::detail
