// Runs the threads of a block: warp after warp, the 32 lanes of a warp as
// fibers that take turns until each reaches a warp-level call or ends; then the
// round's collectives complete and the lanes go on. All on the calling thread.
#pragma once

#include "launch_job.h"

namespace host_runtime::detail {

void run_block(LaunchJob& job, uint3 block_idx);

}  // namespace host_runtime::detail
