// The diagnostic and the sticky error of a kernel fault.
#include <cstdio>

#include "error_state.h"
#include "launch_job.h"

namespace host_runtime::detail {

// The exchange lets only the first caller, across all threads, print and set the sticky error.
// Setting the flag also stops run_blocks from taking more blocks.
void LaunchJob::report_fault(uint3 block_idx, uint3 thread_idx, int lane, const std::string& what) {
    if (faulted.exchange(true)) return;
    std::fprintf(stderr, "host_runtime: kernel fault in %s block (%u,%u,%u) thread (%u,%u,%u) lane %d: %s\n",
                 kernel_name, block_idx.x, block_idx.y, block_idx.z, thread_idx.x, thread_idx.y, thread_idx.z, lane,
                 what.c_str());
    set_sticky_error(cudaErrorLaunchFailure);
}

// Shares the faulted flag with report_fault, so a launch prints one line whichever kind of failure
// comes first.
void LaunchJob::report_runtime_failure(const char* what) {
    if (faulted.exchange(true)) return;
    std::fprintf(stderr, "host_runtime: cannot run kernel %s: %s\n", kernel_name, what);
    set_sticky_error(cudaErrorLaunchFailure);
}

}  // namespace host_runtime::detail
