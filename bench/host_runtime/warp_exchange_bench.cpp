// Prints how fast the host runtime runs warp-exchange-heavy kernels:
//   - a launch over 1e6 elements, 256 threads per block, 25 exchanges per
//     thread (five half-warp group maxima of four butterfly rounds each, and
//     five neighbour reads, as the quantising kernels do);
//   - one warp exchanging in a loop, for the cost of one lane's exchange.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <kestravine/platform.cuh>

namespace {

constexpr int kExchangesPerThread = 25;

__global__ void group_maxima_kernel(const float* in, float* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    const int lane = threadIdx.x % warpSize;
    const int present_count = n - (i - lane);
    const unsigned present = present_count >= 32 ? 0xffffffffu : (1u << present_count) - 1u;
    if (i >= n) return;
    const unsigned half = present & (lane < 16 ? 0x0000ffffu : 0xffff0000u);
    float x = in[i];
    float acc = 0.0f;
    for (int round = 0; round < 5; ++round) {
        float a = fabsf(x);
        for (int offset = 8; offset >= 1; offset /= 2) a = fmaxf(a, __shfl_xor_sync(half, a, offset, 16));
        const int next = lane + 1;
        const int source = ((half >> next) & 1u) && next < 32 ? next : lane;
        const float neighbour = __shfl_sync(half, x, source);
        acc += a + neighbour;
        x = x * 0.5f + acc * 0.25f;
    }
    out[i] = acc;
}

__global__ void exchange_loop_kernel(int rounds, int* out) {
    int v = threadIdx.x;
    for (int r = 0; r < rounds; ++r) v += __shfl_xor_sync(0xffffffffu, v, 1);
    out[threadIdx.x] = v;
}

// CPU time of the whole process (all threads), which other load on the
// machine inflates much less than the wall-clock time.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void check(const char* what) {
    cudaError_t error = cudaGetLastError();
    if (error != cudaSuccess) {
        std::fprintf(stderr, "%s failed: %s\n", what, cudaGetErrorString(error));
        std::exit(1);
    }
}

}  // namespace

int main() {
    const int n = 1000000;
    std::vector<float> in(n), out(n);
    for (int i = 0; i < n; ++i) in[i] = static_cast<float>((i * 37) % 101) - 50.0f;
    const dim3 grid((n + 255) / 256), block(256);

    KV_LAUNCH(group_maxima_kernel, grid, block)(in.data(), out.data(), n);  // starts the workers
    check("warm-up launch");
    std::vector<double> times;
    const double cpu_start = process_cpu_seconds();
    for (int run = 0; run < 7; ++run) {
        const auto start = std::chrono::steady_clock::now();
        KV_LAUNCH(group_maxima_kernel, grid, block)(in.data(), out.data(), n);
        times.push_back(seconds_since(start));
        check("launch");
    }
    const double cpu_per_launch = (process_cpu_seconds() - cpu_start) / static_cast<double>(times.size());
    std::sort(times.begin(), times.end());
    const double launch = times[times.size() / 2];
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

    const int rounds = 200000;
    std::vector<int> loop_out(32);
    const auto start = std::chrono::steady_clock::now();
    KV_LAUNCH(exchange_loop_kernel, dim3(1), dim3(32))(rounds, loop_out.data());
    const double loop = seconds_since(start);
    check("exchange loop");

    std::printf("launch over %d elements, %d exchanges per thread, %u host threads:\n", n, kExchangesPerThread, cores);
    std::printf("  %.1f ms per launch (median of %zu), %.3g elements/s\n", launch * 1e3, times.size(), n / launch);
    std::printf("  %.1f ms of CPU time per launch, %.1f ns of CPU time per lane-exchange\n", cpu_per_launch * 1e3,
                cpu_per_launch * 1e9 / (double(n) * kExchangesPerThread));
    std::printf("one warp, %d exchanges on one thread:\n", rounds);
    std::printf("  %.1f ns per lane-exchange\n", loop * 1e9 / (32.0 * rounds));
    return 0;
}
