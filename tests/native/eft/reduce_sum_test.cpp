// The compensated sum of the EFT kernel library (host build) against exact sums:
// within the bound of summing in twice float32 precision on sums that cancel
// by up to 10^16, where float32 summation fails; every size; the same bits on
// every run; inf and NaN as a plain sum gives them.
#include <gtest/gtest.h>
#include <host_runtime/cuda_host.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "exact_sum.h"
#include "kestravine/eft_library.h"
#include "support/random_fills.h"

namespace {

// The two floats eft_reduce_sum writes; the checks compare combined() with a double exact sum, so
// the pair must already hold the answer once it is added in float32.
struct SumResult {
    float value, comp;
    double combined() const { return double(value + comp); }  // as the caller adds them, in float32
};

// Calls the library on host data. A failing status becomes a test failure through EXPECT_EQ, but
// the zeroed pair is still returned, so later checks see 0.0 rather than stale values.
SumResult reduce(const std::vector<float>& x) {
    float out[2] = {0.0f, 0.0f};
    EXPECT_EQ(eft_reduce_sum(x.data(), &out[0], &out[1], static_cast<int>(x.size())), cudaSuccess);
    return {out[0], out[1]};
}

// ---- ill-conditioned sums ------------------------------------------------------------------------

struct ConditionCase {
    const char* name;
    size_t n;
    double condition;
    bool float32_fails;  // summing in float32 misses the bound
};

std::ostream& operator<<(std::ostream& os, const ConditionCase& c) { return os << c.name; }

class IllConditionedSum : public testing::TestWithParam<ConditionCase> {};

TEST_P(IllConditionedSum, IsWithinTheTwiceFloatPrecisionBound) {
    const ConditionCase& c = GetParam();
    int float32_failures = 0;
    // Five seeds per case, so the float32 check below can ask for four failures out of five.
    for (uint64_t seed = 1; seed <= 5; ++seed) {
        const std::vector<float> x = eft_test::ill_conditioned_sum(c.n, c.condition, seed);
        const eft_test::Reference ref = eft_test::exact_sum(x.data(), x.size());
        const double bound = eft_test::compensated_bound(ref, x.size());
        const SumResult r = reduce(x);
        const double err = std::fabs(r.combined() - ref.exact);
        // Plain float32 error is only printed and counted here, never asserted for a single seed.
        const double plain_err = std::fabs(double(eft_test::plain_sum(x)) - ref.exact);
        std::printf("[ figures  ] sum n=%zu condition %.1e: error %.2e (bound %.2e), float32 %.2e\n", c.n,
                    ref.condition(), err, bound, plain_err);
        EXPECT_LE(err, bound) << "seed " << seed;
        // The pair is renormalised: the value is the sum's float, the comp below half its ulp.
        EXPECT_EQ(r.value + r.comp, r.value);
        float32_failures += plain_err > bound;
    }
    // Summing in float32 can be lucky on one input, not on most.
    if (c.float32_fails) {
        // With five seeds, at least four plain sums must miss the bound, so the compensated result
        // is shown to pass on inputs that defeat float32.
        EXPECT_GE(float32_failures, 4);
    }
}

// Each name becomes the test name; condition_1 is the only case where float32 is not required to
// fail.
INSTANTIATE_TEST_SUITE_P(
    Conditions, IllConditionedSum,
    testing::Values(ConditionCase{"condition_1", 1000, 1.0, false}, ConditionCase{"condition_1e4", 1000, 1e4, true},
                    ConditionCase{"condition_1e8", 1000, 1e8, true}, ConditionCase{"condition_1e12", 1000, 1e12, true},
                    ConditionCase{"condition_1e16", 1000, 1e16, true},
                    ConditionCase{"condition_1e16_long", 100000, 1e16, true},
                    ConditionCase{"condition_1e12_two_passes", 1000000, 1e12, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- sizes -------------------------------------------------------------------------------------------

class SumSize : public testing::TestWithParam<int> {};

TEST_P(SumSize, EveryElementCountsOnceWithinTheBound) {
    const int n = GetParam();
    // Seeded with n, so every size draws its own inputs and a failure replays the same data.
    std::mt19937_64 rng(static_cast<uint64_t>(n));
    std::vector<float> x(static_cast<size_t>(n));
    // Mixed signs and magnitudes over 2^-20 .. 2^20.
    std::uniform_int_distribution<int> exponent(-20, 20);
    for (float& v : x) v = kv_test::random_float(rng, exponent(rng));
    const eft_test::Reference ref = eft_test::exact_sum(x.data(), x.size());
    EXPECT_LE(std::fabs(reduce(x).combined() - ref.exact), eft_test::compensated_bound(ref, x.size()));

    // A one at each end and in the middle: a lost or doubled element shows.
    std::vector<float> ones(static_cast<size_t>(n), 0.0f);
    // Back and middle use += so positions that coincide keep every addition: for n = 1 all three
    // are element 0, giving 1 + 2 + 4 = 7; for n = 2 element 0 holds 1 and element 1 holds 2 + 4 =
    // 6.
    ones.front() = 1.0f;
    ones.back() += 2.0f;
    ones[ones.size() / 2] += 4.0f;
    const float expected = (n == 1 ? 7.0f : n == 2 ? 1.0f + 6.0f : 7.0f);
    // All three branches give 7, which float32 holds exactly; the parts are distinct powers of
    // two, so a lost 1, 2 or 4 gives 6, 5 or 3, and a doubled one gives 8, 9 or 11.
    EXPECT_EQ(reduce(ones).combined(), expected);
}

// Each of 32, 256, 2048 and 2097152 appears with its neighbours one below and one above, so counts
// that just fill or just overflow a group of that width are all run.
INSTANTIATE_TEST_SUITE_P(Sizes, SumSize,
                         testing::Values(1, 2, 31, 32, 33, 255, 256, 257, 2047, 2048, 2049, 4097, 65537, 1000000,
                                         2097151, 2097152, 2097153, 3000001),
                         [](const auto& info) { return "n_" + std::to_string(info.param); });

// ---- determinism, edge values --------------------------------------------------------------------

using ReduceSum = testing::Test;

TEST_F(ReduceSum, GivesTheSameBitsOnEveryRun) {
    for (size_t n : {size_t{1000}, size_t{1000000}}) {
        const std::vector<float> x = eft_test::ill_conditioned_sum(n, 1e14, 99);
        const SumResult first = reduce(x);
        for (int run = 0; run < 5; ++run) {
            const SumResult again = reduce(x);
            // memcmp compares the raw bits of both floats, so even a flipped sign of zero counts
            // as a difference, where == would not.
            EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0) << "n = " << n << " run " << run;
        }
    }
}

TEST_F(ReduceSum, ZeroElementsLaunchNothingAndTouchNothing) {
    // The launch count is read before and after both calls; any kernel launched for an empty input
    // would change it.
    const unsigned long long launches = host_runtime_launch_count();
    EXPECT_EQ(eft_reduce_sum(nullptr, nullptr, nullptr, 0), cudaSuccess);
    float out[2] = {0.0f, 0.0f};
    EXPECT_EQ(eft_reduce_sum(nullptr, &out[0], &out[1], 0), cudaSuccess);
    EXPECT_EQ(out[0] + out[1], 0.0f);
    EXPECT_EQ(host_runtime_launch_count(), launches);
}

TEST_F(ReduceSum, RefusesANegativeCountOrAMissingPointer) {
    float x = 1.0f, out[2] = {};
    // Each call has exactly one bad argument: a negative count, then a null input, a null value
    // output and a null compensation output, each with a count of one.
    EXPECT_EQ(eft_reduce_sum(&x, &out[0], &out[1], -1), cudaErrorInvalidValue);
    EXPECT_EQ(eft_reduce_sum(nullptr, &out[0], &out[1], 1), cudaErrorInvalidValue);
    EXPECT_EQ(eft_reduce_sum(&x, nullptr, &out[1], 1), cudaErrorInvalidValue);
    EXPECT_EQ(eft_reduce_sum(&x, &out[0], nullptr, 1), cudaErrorInvalidValue);
}

TEST_F(ReduceSum, FailedScratchAllocationIsReturnedAndLeftPendingNowhere) {
    const std::vector<float> x(100000, 1.0f);
    float out[2] = {0.0f, 0.0f};
    // Arms the host runtime to fail an allocation; the expected cudaErrorMemoryAllocation shows
    // this call allocates for 100000 elements.
    host_runtime_fail_nth_malloc(1);
    EXPECT_EQ(eft_reduce_sum(x.data(), &out[0], &out[1], 100000), cudaErrorMemoryAllocation);
    // Disarmed again so the final reduce(x) can allocate.
    host_runtime_fail_nth_malloc(0);
    // The error came back as the return value, so nothing may stay pending as the thread's last
    // error, and no allocation may stay live.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(host_runtime_live_allocations(), 0u);
    // 100000 ones sum exactly in float32, which holds every integer up to 2^24, so the retry is
    // checked with ==.
    EXPECT_EQ(reduce(x).combined(), 100000.0);
}

struct NonFiniteCase {
    const char* name;
    std::vector<float> special;  // placed among ordinary values
    float expected;              // what a plain float sum gives
};

std::ostream& operator<<(std::ostream& os, const NonFiniteCase& c) { return os << c.name; }

class NonFiniteSum : public testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteSum, ComesOutAsAPlainSumWithZeroCompensation) {
    const NonFiniteCase& c = GetParam();
    for (int n : {100, 100000}) {
        std::vector<float> x(static_cast<size_t>(n), 0.1f);
        // Spreads the specials over positions 13, 7932 and 15851 modulo the size; for n = 100
        // those are 13, 32 and 51, all distinct, so no special overwrites another.
        for (size_t k = 0; k < c.special.size(); ++k) x[(k * 7919 + 13) % x.size()] = c.special[k];
        const SumResult r = reduce(x);
        // NaN never compares equal, so a NaN expectation is checked with isnan.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(r.value)) << r.value;
        else
            EXPECT_EQ(r.value, c.expected);
        EXPECT_EQ(r.comp, 0.0f);
    }
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();

// Overflow: two copies of float max already sum past the largest float, so a plain sum gives +inf;
// +inf plus -inf gives NaN.
INSTANTIATE_TEST_SUITE_P(Values, NonFiniteSum,
                         testing::Values(NonFiniteCase{"plus_infinity", {kInf}, kInf},
                                         NonFiniteCase{"minus_infinity", {-kInf}, -kInf},
                                         NonFiniteCase{"both_infinities", {kInf, -kInf}, kNan},
                                         NonFiniteCase{"nan", {kNan}, kNan},
                                         NonFiniteCase{"overflow", {kMax, kMax, kMax}, kInf}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
