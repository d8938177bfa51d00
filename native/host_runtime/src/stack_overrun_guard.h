// Turns a lane's stack overrun, which would otherwise end the process with a
// bare segmentation fault, into one line naming the kernel and the thread.
#pragma once

namespace host_runtime::detail {

// Installs the process's SIGSEGV handler (once) and gives the calling thread
// an alternate signal stack to run it on, unless it already has one. Call on
// every thread before it runs lanes.
void arm_stack_overrun_guard();

}  // namespace host_runtime::detail
