// Prints the step throughput of the compact EFT Adam host build (elements per
// second) for a few parameter sizes. Usage: bench_compact_eft [seconds per size]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kestravine/compact_eft_state.h"

namespace {

// One table row: the element count, how many timed steps ran, and the wall time they took
// together.
struct Result {
    int n;
    int steps;
    double seconds;
};

Result measure(int n, double budget_seconds) {
    // Seeding with n gives each size the same inputs on every run.
    std::mt19937 rng(n);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> weights(n), grad(n);
    for (float& w : weights) w = normal(rng);
    for (float& g : grad) g = 1e-2f * normal(rng);

    compact_eft_adam_state* state = compact_eft_adam_create(n);
    if (state == nullptr) {
        std::fprintf(stderr, "create failed for n = %d\n", n);
        std::exit(1);
    }
    // The first step also initialises; keep it out of the timing.
    compact_eft_adam_step(state, weights.data(), grad.data(), 1e-3f, 0.9f, 0.999f, 1e-8f, 1);
    // Waits for the untimed step to finish before the clock starts.
    cudaDeviceSynchronize();

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    int steps = 0;
    double elapsed = 0.0;
    // A do-while runs at least one timed step, so steps is never zero and the divisions in main
    // stay defined even with a budget of 0.
    do {
        // Step 1 was the untimed call, so the timed steps continue the count at 2, 3, ...; the
        // first timed iteration passes steps + 2 = 2.
        if (compact_eft_adam_step(state, weights.data(), grad.data(), 1e-3f, 0.9f, 0.999f, 1e-8f, steps + 2) != 0) {
            std::fprintf(stderr, "step failed for n = %d\n", n);
            std::exit(1);
        }
        cudaDeviceSynchronize();
        ++steps;
        // Read after synchronizing, so each step's work is inside the measured time.
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < budget_seconds);
    compact_eft_adam_destroy(state);
    return {n, steps, elapsed};
}

}  // namespace

int main(int argc, char** argv) {
    // atof yields 0 for text that is not a number, which still times one step per size.
    const double budget = argc > 1 ? std::atof(argv[1]) : 2.0;
    std::printf("compact EFT Adam step, host build (%s)\n", kestravine_compact_eft_version());
    std::printf("%10s %8s %12s %16s\n", "elements", "steps", "ms/step", "elements/s");
    for (int n : {10000, 100000, 1000000}) {
        const Result r = measure(n, budget);
        // For example, 100 steps in 2.0 s print 20.000 ms/step and, at n = 1000000, 5e+07
        // elements/s.
        std::printf("%10d %8d %12.3f %16.4g\n", r.n, r.steps, 1e3 * r.seconds / r.steps,
                    static_cast<double>(r.n) * r.steps / r.seconds);
    }
    return 0;
}
