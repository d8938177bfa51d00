/*
 * Holds the two error slots: a last error for each host thread, which API calls read and clear,
 * and one atomic sticky fault shared by all threads.
 */
#include "error_state.h"

#include <atomic>

namespace host_runtime::detail {
namespace {

// Thread-local, so one thread's failure never shows up in another thread's cudaGetLastError.
thread_local cudaError_t t_last_error = cudaSuccess;
// Held as int so it fits the atomic; sticky_error casts it back.
std::atomic<int> g_sticky_error{cudaSuccess};

}  // namespace

cudaError_t record_error(cudaError_t error) {
    if (error != cudaSuccess) t_last_error = error;
    return error;
}

cudaError_t peek_thread_error() { return t_last_error; }

cudaError_t take_thread_error() {
    cudaError_t error = t_last_error;
    t_last_error = cudaSuccess;
    return error;
}

cudaError_t sticky_error() {
    return static_cast<cudaError_t>(g_sticky_error.load(std::memory_order_acquire));
}

void set_sticky_error(cudaError_t error) {
    int expected = cudaSuccess;
    // The first fault is the one the device reports.
    g_sticky_error.compare_exchange_strong(expected, error, std::memory_order_acq_rel);
}

void clear_sticky_error() { g_sticky_error.store(cudaSuccess, std::memory_order_release); }

// cudaErrorLaunchFailure is the only code that sticks.
bool is_sticky(cudaError_t error) { return error == cudaErrorLaunchFailure; }

}  // namespace host_runtime::detail
