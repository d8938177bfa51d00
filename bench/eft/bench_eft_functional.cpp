// Prints the host build's throughput of the compensated accumulation, sum and
// matrix product of the EFT kernel library (CPU fibers standing in for the GPU:
// figures for the host runtime, not for a device).
// Usage: bench_eft_functional [seconds per measurement]
#include <host_runtime/cuda_host.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "kestravine/eft_library.h"

namespace {

// Runs `call` until the budget is spent; seconds per call.
double seconds_per_call(const std::function<int()>& call, double budget) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    // Incremented only after a successful call, so the failure message gives how many calls
    // completed before it.
    int calls = 0;
    double elapsed = 0.0;
    // A do-while makes at least one call, so calls is at least 1 at the division.
    do {
        if (call() != 0) {
            std::fprintf(stderr, "call %d failed\n", calls);
            std::exit(1);
        }
        ++calls;
        // Waits for the call's work before reading the clock.
        cudaDeviceSynchronize();
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < budget);
    return elapsed / calls;
}

// The same seed gives the same values; the callers pass seeds 1 to 4 so that each input role gets
// different data.
std::vector<float> random_values(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = normal(rng);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
    std::printf("host build throughput\n%-22s %16s %12s %16s\n", "function", "size", "ms/call", "elements/s");
    for (int n : {100000, 1000000, 10000000}) {
        const std::vector<float> src = random_values(size_t(n), 1);
        // comp starts at zero; both accumulate calls keep adding into dst and comp on every
        // repetition, so these arrays change throughout the measurement.
        std::vector<float> dst = random_values(size_t(n), 2), comp(size_t(n), 0.0f);
        // Receives the two results eft_reduce_sum writes on each call.
        float out[2];
        const std::pair<const char*, std::function<int()>> calls[] = {
            {"eft_accumulate", [&] { return eft_accumulate(dst.data(), comp.data(), src.data(), n); }},
            {"eft_accumulate_scaled",
             [&] { return eft_accumulate_scaled(dst.data(), comp.data(), src.data(), 0.1f, n); }},
            {"eft_reduce_sum", [&] { return eft_reduce_sum(src.data(), &out[0], &out[1], n); }},
        };
        for (const auto& [name, call] : calls) {
            const double s = seconds_per_call(call, budget);
            std::printf("%-22s %16d %12.3f %16.4g\n", name, n, 1e3 * s, n / s);
        }
    }
    std::printf("\n%-22s %16s %12s %16s\n", "function", "M x K x N", "ms/call", "products/s");
    // Square shapes only: M, K and N are all size.
    for (int size : {64, 256, 512}) {
        // The element count is formed in size_t; for 512 it is 262144.
        const std::vector<float> a = random_values(size_t(size) * size, 3), b = random_values(size_t(size) * size, 4);
        std::vector<float> c(size_t(size) * size);
        const double s =
            seconds_per_call([&] { return eft_matmul(a.data(), b.data(), c.data(), size, size, size); }, budget);
        char shape[48];
        std::snprintf(shape, sizeof shape, "%d x %d x %d", size, size, size);
        // Counts size cubed scalar products per call; at 256 that is 16777216, so 10 ms per call
        // prints 1.678e+09.
        std::printf("%-22s %16s %12.3f %16.4g\n", "eft_matmul", shape, 1e3 * s, double(size) * size * size / s);
    }
    return 0;
}
