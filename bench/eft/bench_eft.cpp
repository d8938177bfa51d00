// Prints the compact Adam state's memory per parameter element and the
// step throughput of its host build (elements per second) for a few sizes.
// Usage: bench_eft [seconds per measurement]
#include <host_runtime/cuda_host.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "kestravine/eft_library.h"

namespace {

// Runs `step(t)` for t = 1, 2, ... until the budget is spent; seconds per step.
double seconds_per_step(const std::function<int(int)>& step, double budget) {
    using clock = std::chrono::steady_clock;
    // Every step must report 0; any other value ends the process with the failing step number.
    const auto start = clock::now();
    int t = 0;
    double elapsed = 0.0;
    // A do-while runs at least one step, so t is at least 1 at the division; t counts from 1
    // because it is passed to the step as the step number.
    do {
        if (step(++t) != 0) {
            std::fprintf(stderr, "step %d failed\n", t);
            std::exit(1);
        }
        // Synchronizing before reading the clock keeps each step's work inside the measured time.
        cudaDeviceSynchronize();
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < budget);
    // The mean over all steps run, including the one that overran the budget.
    return elapsed / t;
}

void print_memory() {
    // 1 << 20 = 1048576 elements; with this many, any fixed part of the state weighs little per
    // element.
    const int n = 1 << 20;
    std::printf("compact Adam state, bytes per parameter element (n = %d; the float32 parameter adds 4)\n", n);
    // Builds one handle with the flag 0 and one with 1, matching the two printed labels.
    for (int ef : {0, 1}) {
        compact_adam_handle* h = compact_adam_create(n, ef);
        // State bytes over element count; for example 3145728 bytes at n = 1048576 print 3.00, and
        // 7.00 with the parameter's 4 bytes.
        const double per = double(compact_adam_state_bytes(h)) / n;
        std::printf("  %-28s %6.2f   (+4 = %5.2f)\n", ef ? "compact Adam, error feedback" : "compact Adam", per,
                    per + 4);
        compact_adam_destroy(h);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
    print_memory();
    std::printf("\nstep throughput, host build\n%10s %-22s %12s %14s\n", "elements", "step", "ms/step", "elements/s");
    for (int n : {10000, 100000, 1000000}) {
        std::mt19937 rng(n);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> p(n), g(n);
        for (float& x : p) x = normal(rng);
        for (float& x : g) x = 1e-2f * normal(rng);
        // Five zeroed buffers of n floats: s[0] goes to both eft steps, s[1] to s[4] only to
        // eft_adam_step.
        std::vector<std::vector<float>> s(5, std::vector<float>(n, 0.0f));
        // Both handles live through all four measurements of this size and are destroyed at the
        // end of the iteration.
        compact_adam_handle* with_ef = compact_adam_create(n, 1);
        compact_adam_handle* without_ef = compact_adam_create(n, 0);
        // Each entry pairs a printed name with a callable that takes the step number t;
        // eft_sgd_step ignores it.
        const std::pair<const char*, std::function<int(int)>> steps[] = {
            {"eft_sgd_step", [&](int) { return eft_sgd_step(p.data(), s[0].data(), g.data(), 1e-3f, 0.0f, n); }},
            {"eft_adam_step",
             [&](int t) {
                 // p is shared by every entry, so each measurement starts from the parameters the
                 // previous one left.
                 return eft_adam_step(p.data(), s[0].data(), g.data(), s[1].data(), s[2].data(), s[3].data(),
                                      s[4].data(), 1e-3f, 0.9f, 0.999f, 1e-8f, 0.0f, t, n);
             }},
            {"compact_adam_step",
             [&](int t) { return compact_adam_step(without_ef, p.data(), g.data(), 1e-3f, 0.9f, 0.999f, 1e-8f, t); }},
            {"compact_adam_step (EF)",
             [&](int t) { return compact_adam_step(with_ef, p.data(), g.data(), 1e-3f, 0.9f, 0.999f, 1e-8f, t); }},
        };
        // Each measurement starts its own step count at 1.
        for (const auto& [name, step] : steps) {
            const double s_per_step = seconds_per_step(step, budget);
            // elements/s is n over seconds per step; 0.5 ms per step at n = 100000 prints 2e+08.
            std::printf("%10d %-22s %12.3f %14.4g\n", n, name, 1e3 * s_per_step, n / s_per_step);
        }
        compact_adam_destroy(with_ef);
        compact_adam_destroy(without_ef);
    }
    return 0;
}
