// Runs the threads of a block, all of them alive together: warp after warp,
// each until its threads have ended or wait at the block barrier; once every
// warp is there, the barrier is checked and the warps go on, in the same order,
// to the next one. A block without barriers runs one warp at a time on one set
// of lane fibers. All on the calling thread.
#pragma once

#include "launch_job.h"

namespace host_runtime::detail {

void run_block(LaunchJob& job, uint3 block_idx);

}  // namespace host_runtime::detail
