// Kernel launches: the configuration checks of the runtime, the test controls,
// and running the grid on the default stream.
#include <atomic>
#include <mutex>

#include "default_stream.h"
#include "error_state.h"
#include "grid_runner.h"
#include "launch_job.h"

namespace {

std::atomic<unsigned long long> g_launch_count{0};
std::atomic<int> g_launch_countdown{0};
std::atomic<int> g_injected_launch_error{cudaSuccess};

// The error an armed injection gives this launch attempt, or cudaSuccess.
cudaError_t injected_launch_failure() {
    int remaining = g_launch_countdown.load();
    while (remaining > 0) {
        if (g_launch_countdown.compare_exchange_weak(remaining, remaining - 1))
            return remaining == 1 ? static_cast<cudaError_t>(g_injected_launch_error.load()) : cudaSuccess;
    }
    return cudaSuccess;
}

// The device's limits, as the runtime checks them before a launch.
constexpr uint64_t kMaxThreadsPerBlock = 1024;
constexpr dim3 kMaxBlockDim(1024, 1024, 64);
constexpr dim3 kMaxGridDim(0x7fffffff, 65535, 65535);

bool valid_configuration(const dim3& grid, const dim3& block) {
    if (grid.x == 0 || grid.y == 0 || grid.z == 0) return false;
    if (block.x == 0 || block.y == 0 || block.z == 0) return false;
    if (block.x > kMaxBlockDim.x || block.y > kMaxBlockDim.y || block.z > kMaxBlockDim.z) return false;
    if (uint64_t{block.x} * block.y * block.z > kMaxThreadsPerBlock) return false;
    return grid.x <= kMaxGridDim.x && grid.y <= kMaxGridDim.y && grid.z <= kMaxGridDim.z;
}

}  // namespace

namespace host_runtime {

cudaError_t launch(const char* name, dim3 grid, dim3 block, KernelThunk thunk, const void* kernel,
                   const void* args) {
    using namespace detail;
    std::lock_guard<std::mutex> in_stream_order(default_stream());
    if (cudaError_t sticky = sticky_error()) return sticky;
    if (cudaError_t injected = injected_launch_failure()) return fail(injected);
    if (!valid_configuration(grid, block)) return record_error(cudaErrorInvalidConfiguration);
    g_launch_count.fetch_add(1);

    LaunchJob job{};
    job.kernel_name = name;
    job.grid = grid;
    job.block = block;
    job.thunk = thunk;
    job.kernel = kernel;
    job.args = args;
    job.block_count = uint64_t{grid.x} * grid.y * grid.z;
    run_grid(job);
    return job.faulted.load() ? fail(cudaErrorLaunchFailure) : cudaSuccess;
}

}  // namespace host_runtime

void host_runtime_fail_nth_launch(int k, cudaError_t error) {
    g_injected_launch_error.store(error);
    // Refusing a launch "with success" would drop it silently: that disarms.
    g_launch_countdown.store(k > 0 && error != cudaSuccess ? k : 0);
}

unsigned long long host_runtime_launch_count(void) { return g_launch_count.load(); }
