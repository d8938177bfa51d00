// Spreads a launch's blocks over the launching thread and the worker pool;
// each block runs whole on one thread.
#pragma once

#include "launch_job.h"

namespace host_runtime::detail {

void run_grid(LaunchJob& job);

}  // namespace host_runtime::detail
