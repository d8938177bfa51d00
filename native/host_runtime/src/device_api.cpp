// Device-wide calls: waiting for the stream and resetting after a fault.
#include <mutex>

#include "default_stream.h"
#include "error_state.h"

cudaError_t cudaDeviceSynchronize(void) {
    using namespace host_runtime::detail;
    // Work runs at issue time; taking the stream waits for another thread's.
    std::lock_guard<std::mutex> wait_for_stream(default_stream());
    return sticky_error();
}

cudaError_t cudaDeviceReset(void) {
    using namespace host_runtime::detail;
    std::lock_guard<std::mutex> wait_for_stream(default_stream());
    // Allocations survive: callers still hold them and free them later.
    clear_sticky_error();
    take_thread_error();
    return cudaSuccess;
}
