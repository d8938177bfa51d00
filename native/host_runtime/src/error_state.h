// The runtime's error bookkeeping: one last error per host thread and one
// process-wide sticky fault, as a GPU context keeps them.
#pragma once

#include <host_runtime/cuda_host.h>

namespace host_runtime::detail {

// Records `error` as the calling thread's last error (success records nothing)
// and returns it, so API functions can end with `return record_error(...)`.
cudaError_t record_error(cudaError_t error);

// The calling thread's pending error; reading it through take clears it.
cudaError_t peek_thread_error();
cudaError_t take_thread_error();

// The sticky fault, cudaSuccess while there is none. Once set, every call that
// reports errors returns it until cudaDeviceReset clears it. It is never copied
// into a thread's last error, so a reset leaves no thread with a stale fault.
cudaError_t sticky_error();
void set_sticky_error(cudaError_t error);
void clear_sticky_error();

// Errors that leave the device unusable until reset (kernel faults).
bool is_sticky(cudaError_t error);

// Reports a failure: a sticky one becomes the device's fault, any other the
// calling thread's last error.
inline cudaError_t fail(cudaError_t error) {
    if (is_sticky(error)) {
        set_sticky_error(error);
        return sticky_error();
    }
    return record_error(error);
}

}  // namespace host_runtime::detail
