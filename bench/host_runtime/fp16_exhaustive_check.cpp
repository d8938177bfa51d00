// Checks the host runtime's FP16 conversions against the conversion written out on
// the bits, over every input: all 2^16 FP16 values widened and all 2^32 float
// bit patterns narrowed, once under the default floating-point mode and once
// under the kernels' flush-to-zero and denormals-are-zero. Takes about half a
// minute on 4 threads, so it is run by hand; the test suite checks a subset.
//
// Prints, per mode and direction, how many results differ from the reference, how
// many differ only in a NaN's payload (both NaN, same sign), and the time one
// thread took per input, reference included. Exits nonzero if any result differs
// other than in a NaN's payload.
//
// Usage: fp16_exhaustive_check [threads]
#include <pmmintrin.h>
#include <xmmintrin.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <kestravine/platform.cuh>

#include "support/float_bits.h"
#include "support/half_by_bits.h"

namespace {

using kv_test::bits_of;
using kv_test::float_of;

struct Mode {
    const char* name;
    unsigned csr;
};

struct Tally {
    uint64_t differ = 0;        // other than in a NaN payload
    uint64_t nan_payload = 0;   // both NaN with the same sign, other payload bits
    uint32_t first_differ = 0;  // the first such input, if any
};

void count(Tally& t, uint32_t input, bool got_nan, bool expected_nan, bool same_sign, bool same_bits) {
    if (same_bits) return;
    if (got_nan && expected_nan && same_sign) {
        ++t.nan_payload;
        return;
    }
    if (t.differ++ == 0) t.first_differ = input;
}

Tally widen_all(const Mode& mode) {
    _mm_setcsr(mode.csr);
    Tally t;
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        const uint32_t got = bits_of(__half2float(__half{static_cast<unsigned short>(h)}));
        const uint32_t expected = bits_of(kv_test::half_by_bits::widen(static_cast<uint16_t>(h)));
        const auto is_nan = [](uint32_t b) { return (b & 0x7fffffffu) > 0x7f800000u; };
        count(t, h, is_nan(got), is_nan(expected), (got >> 31) == (expected >> 31), got == expected);
    }
    _mm_setcsr(_MM_MASK_MASK | _MM_ROUND_NEAREST);
    return t;
}

// Thread k takes the inputs k, k + threads, ...
Tally narrow_all(const Mode& mode, unsigned threads) {
    std::vector<Tally> tallies(threads);
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < threads; ++k) {
        pool.emplace_back([&, k] {
            _mm_setcsr(mode.csr);
            Tally& t = tallies[k];
            const auto is_nan = [](uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0; };
            for (uint64_t i = k; i <= 0xffffffffu; i += threads) {
                const float x = float_of(static_cast<uint32_t>(i));
                const uint16_t got = __float2half_rn(x).__x;
                const uint16_t expected = kv_test::half_by_bits::narrow(x);
                count(t, static_cast<uint32_t>(i), is_nan(got), is_nan(expected), (got >> 15) == (expected >> 15),
                      got == expected);
            }
        });
    }
    for (std::thread& th : pool) th.join();
    Tally total;
    for (const Tally& t : tallies) {
        if (t.differ != 0 && total.differ == 0) total.first_differ = t.first_differ;
        total.differ += t.differ;
        total.nan_payload += t.nan_payload;
    }
    return total;
}

void print(const char* mode, const char* direction, uint64_t inputs, const Tally& t, double ns_per_input) {
    std::printf("%-14s %-12s %11llu inputs %9llu differ %9llu NaN payload only %7.1f ns/input", mode, direction,
                static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(t.differ),
                static_cast<unsigned long long>(t.nan_payload), ns_per_input);
    if (t.differ != 0) std::printf("  (first: 0x%08x)", t.first_differ);
    std::printf("\n");
    std::fflush(stdout);
}

// Wall time of f() in nanoseconds.
template <class F>
double timed_ns(F f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned hardware = std::thread::hardware_concurrency();
    const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : (hardware ? hardware : 1);
    if (threads == 0) {
        std::fprintf(stderr, "usage: %s [threads]\n", argv[0]);
        return 2;
    }
    const Mode modes[] = {
        {"default", _MM_MASK_MASK | _MM_ROUND_NEAREST},
        {"flush_to_zero", _MM_MASK_MASK | _MM_ROUND_NEAREST | _MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON},
    };
    bool all_match = true;
    for (const Mode& mode : modes) {
        Tally widened, narrowed;
        const double widen_ns = timed_ns([&] { widened = widen_all(mode); });
        print(mode.name, "FP16->float", uint64_t{1} << 16, widened, widen_ns / 65536.0);
        const double narrow_ns = timed_ns([&] { narrowed = narrow_all(mode, threads); });
        print(mode.name, "float->FP16", uint64_t{1} << 32, narrowed, narrow_ns * threads / 4294967296.0);
        all_match = all_match && widened.differ == 0 && narrowed.differ == 0;
    }
    return all_match ? 0 : 1;
}
