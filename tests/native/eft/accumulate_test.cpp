// The compensated accumulations of the EFT kernel library (host build): bit for
// bit the TwoSum / TwoProduct arithmetic written plainly with std::fma, and over
// many calls dst + comp tracks the exact running sum where float32 drifts.
#include <gtest/gtest.h>
#include <host_runtime/cuda_host.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "exact_sum.h"
#include "support/error_free.h"
#include "support/float_bits.h"
#include "kestravine/eft_library.h"
#include "support/random_fills.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();

// ---- plain reference ---------------------------------------------------------------------------

struct Pair {
    float value, comp;
};

// The pair (value, comp) plus x + x_err: a TwoSum of the leading parts, the small
// parts added, renormalised by a second TwoSum; no compensation once the
// leading part is not finite.
Pair reference_add(float value, float comp, float x, float x_err) {
    // TwoSum of the leading parts: s.value is the rounded float sum and s.error its exact rounding
    // error, so s.value + s.error equals value + x with no loss.
    const kv_test::Pair<float> s = kv_test::two_sum(value, x);
    // Once the leading sum is infinite or NaN its error term means nothing, so the compensation is
    // reset to 0; AccumulateSpecial expects exactly this.
    if (!std::isfinite(s.value)) return {s.value, 0.0f};
    // The leading sum's error, the incoming error and the old compensation are grouped as written;
    // the library must group them the same way for the bit-for-bit check to hold.
    const float t = s.error + (x_err + comp);
    // The second TwoSum renormalises the pair so the compensation is that sum's own rounding
    // error. Example: value 1, comp 0, x 2^-24 gives s = (1, 2^-24) after the tie to even, t =
    // 2^-24, and r = (1, 2^-24), so the lost bit survives in comp.
    const kv_test::Pair<float> r = kv_test::two_sum(s.value, t);
    // Checked again because the renormalised leading part can itself come out non-finite.
    if (!std::isfinite(r.value)) return {r.value, 0.0f};
    return {r.value, r.error};
}

Pair reference_scaled(float value, float comp, float src, float scale) {
    // TwoProduct splits scale * src into its rounded product and the exact remainder, which then
    // goes in as x_err, so the scaled form adds the whole product rather than its rounded value.
    const kv_test::Pair<float> p = kv_test::two_product(scale, src);
    return reference_add(value, comp, p.value, p.error);
}

using kv_test::same_bits;

// Values with exponents over 2^-30 .. 2^30 and both signs; no results below
// the normal range, which the device flushes to zero.
std::vector<float> mixed_values(size_t n, uint64_t seed) {
    // Fixed seeds: dst is drawn from seed 1 and each call's sources from seed 100 + call, so
    // library and reference always see the same values.
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::vector<float> v(n);
    for (float& x : v) x = kv_test::random_float(rng, exponent(rng));
    return v;
}

// ---- bit-exact agreement --------------------------------------------------------------------

struct AccumulateCase {
    const char* name;
    // Picks eft_accumulate_scaled; scale is ignored when it is false.
    bool scaled;
    float scale;
    int n;
};

// Lets gtest print a parameter by its name.
std::ostream& operator<<(std::ostream& os, const AccumulateCase& c) { return os << c.name; }

class AccumulateBits : public testing::TestWithParam<AccumulateCase> {};

TEST_P(AccumulateBits, EqualThePlainArithmeticOverSeveralCalls) {
    const AccumulateCase& c = GetParam();
    const size_t n = static_cast<size_t>(c.n);
    std::vector<float> dst = mixed_values(n, 1), comp(n, 0.0f);
    std::vector<float> ref_dst = dst, ref_comp = comp;
    // Four calls in a row, so the compensation left by one call feeds the next; the library must
    // carry comp across calls exactly as the reference does.
    for (uint64_t call = 0; call < 4; ++call) {
        const std::vector<float> src = mixed_values(n, 100 + call);
        const int err = c.scaled ? eft_accumulate_scaled(dst.data(), comp.data(), src.data(), c.scale, c.n)
                                 : eft_accumulate(dst.data(), comp.data(), src.data(), c.n);
        ASSERT_EQ(err, cudaSuccess);
        for (size_t i = 0; i < n; ++i) {
            const Pair r = c.scaled ? reference_scaled(ref_dst[i], ref_comp[i], src[i], c.scale)
                                    : reference_add(ref_dst[i], ref_comp[i], src[i], 0.0f);
            ref_dst[i] = r.value;
            ref_comp[i] = r.comp;
        }
        for (size_t i = 0; i < n; ++i) {
            // ASSERT stops at the first mismatching element, so a broken case reports one element
            // and call rather than thousands.
            ASSERT_TRUE(same_bits(dst[i], ref_dst[i]) && same_bits(comp[i], ref_comp[i]))
                << "call " << call << " element " << i << ": " << dst[i] << " + " << comp[i] << " vs " << ref_dst[i]
                << " + " << ref_comp[i];
        }
    }
}

// Sizes sit on and just off multiples of 32 and 256, plus large odd counts; scale 0 makes every
// product zero, so each call only renormalises the existing pair.
INSTANTIATE_TEST_SUITE_P(Cases, AccumulateBits,
                         testing::Values(AccumulateCase{"plain_1", false, 1.0f, 1},
                                         AccumulateCase{"plain_32", false, 1.0f, 32},
                                         AccumulateCase{"plain_33", false, 1.0f, 33},
                                         AccumulateCase{"plain_257", false, 1.0f, 257},
                                         AccumulateCase{"plain_100003", false, 1.0f, 100003},
                                         AccumulateCase{"scaled_tenth_31", true, 0.1f, 31},
                                         AccumulateCase{"scaled_tenth_256", true, 0.1f, 256},
                                         AccumulateCase{"scaled_negative_100003", true, -3.3e-3f, 100003},
                                         AccumulateCase{"scaled_zero_255", true, 0.0f, 255},
                                         AccumulateCase{"scaled_million", true, 7.0f, 1000000}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- inf and NaN -------------------------------------------------------------------------------

struct SpecialCase {
    const char* name;
    float dst, src, scale;
    float expected;  // what a plain float sum gives
};

std::ostream& operator<<(std::ostream& os, const SpecialCase& c) { return os << c.name; }

class AccumulateSpecial : public testing::TestWithParam<SpecialCase> {};

TEST_P(AccumulateSpecial, ComesOutAsAPlainSumWithZeroCompensation) {
    const SpecialCase& c = GetParam();
    for (bool scaled : {false, true}) {
        float dst = c.dst, comp = 0.0f;
        // The scaled call multiplies inside the library, while the plain call gets the product
        // already formed, so both paths meet the same plain-float sum.
        const float src = scaled ? c.src : c.scale * c.src;
        const int err = scaled ? eft_accumulate_scaled(&dst, &comp, &c.src, c.scale, 1)
                               : eft_accumulate(&dst, &comp, &src, 1);
        ASSERT_EQ(err, cudaSuccess);
        // NaN is checked with isnan because it never compares equal to itself.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(dst)) << dst;
        else
            EXPECT_EQ(dst, c.expected);
        // The compensation must come back as a +0 bit pattern in every special case.
        EXPECT_TRUE(same_bits(comp, 0.0f)) << comp;
    }
}

INSTANTIATE_TEST_SUITE_P(Values, AccumulateSpecial,
                         testing::Values(SpecialCase{"inf_plus_one", kInf, 1.0f, 1.0f, kInf},
                                         SpecialCase{"one_plus_minus_inf", 1.0f, -kInf, 1.0f, -kInf},
                                         SpecialCase{"inf_minus_inf", kInf, kInf, -1.0f, kNan},
                                         SpecialCase{"nan_source", 1.0f, kNan, 1.0f, kNan},
                                         SpecialCase{"overflow", kMax, kMax, 1.0f, kInf},
                                         SpecialCase{"product_overflows", 1.0f, kMax, 2.0f, kInf}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- accuracy over many calls --------------------------------------------------------------

TEST(AccumulateAccuracy, PairTracksTheExactRunningSumWhereFloat32Drifts) {
    const size_t n = 64;
    const int calls = 20000;
    const float scale = 0.1f;  // not a binary fraction: every product rounds
    // plain is the ordinary float32 running sum, measured against the same exact values as the
    // compensated pair.
    std::vector<float> dst(n, 1.0f), comp(n, 0.0f), plain(n, 1.0f);
    std::vector<float> sdst(n, 1.0f), scomp(n, 0.0f);
    std::vector<eft_test::DoubleDouble> exact(n), exact_scaled(n);
    for (size_t i = 0; i < n; ++i) {
        exact[i].add(1.0);
        exact_scaled[i].add(1.0);
    }
    std::mt19937_64 rng(5);
    // Sources lie in [0, 1e-3) and start from 1, so after 20000 calls the sums are near 11; each
    // addend is far below the sum, and plain float32 drops most of its low bits on every add.
    std::uniform_real_distribution<float> u(0.0f, 1e-3f);
    std::vector<float> src(n);
    for (int call = 0; call < calls; ++call) {
        for (float& x : src) x = u(rng);
        ASSERT_EQ(eft_accumulate(dst.data(), comp.data(), src.data(), static_cast<int>(n)), cudaSuccess);
        ASSERT_EQ(eft_accumulate_scaled(sdst.data(), scomp.data(), src.data(), scale, static_cast<int>(n)),
                  cudaSuccess);
        for (size_t i = 0; i < n; ++i) {
            plain[i] += src[i];
            exact[i].add(src[i]);
            // The double product of two floats is exact, since 24 + 24 significand bits fit in 53.
            exact_scaled[i].add(double(scale) * double(src[i]));  // exact product of the floats
        }
    }
    double err = 0, err_scaled = 0, err_plain = 0, largest = 0;
    for (size_t i = 0; i < n; ++i) {
        // The pair is measured as double(dst) + double(comp), the value it stands for.
        err = std::fmax(err, std::fabs(double(dst[i]) + double(comp[i]) - exact[i].value()));
        err_scaled = std::fmax(err_scaled, std::fabs(double(sdst[i]) + double(scomp[i]) - exact_scaled[i].value()));
        err_plain = std::fmax(err_plain, std::fabs(double(plain[i]) - exact[i].value()));
        largest = std::fmax(largest, exact[i].value());
    }
    std::printf("[ figures  ] %d accumulations: |error| float32 %.2e, compensated %.2e, scaled %.2e\n", calls,
                err_plain, err, err_scaled);
    // About twice float32 precision: each call adds at most about u^2 of the sum.
    const double bound = calls * eft_test::kUnit * eft_test::kUnit * largest;
    EXPECT_LE(err, bound);
    EXPECT_LE(err_scaled, bound);
    EXPECT_GT(err_plain, 1e3 * bound);
}

// ---- counts ---------------------------------------------------------------------------------------

TEST(AccumulateCounts, ZeroLaunchesNothingAndNegativeOrMissingPointersAreRefused) {
    // Zero-length calls must succeed with null pointers and launch no kernel, which the host
    // runtime's launch counter shows.
    const unsigned long long launches = host_runtime_launch_count();
    EXPECT_EQ(eft_accumulate(nullptr, nullptr, nullptr, 0), cudaSuccess);
    EXPECT_EQ(eft_accumulate_scaled(nullptr, nullptr, nullptr, 2.0f, 0), cudaSuccess);
    EXPECT_EQ(host_runtime_launch_count(), launches);
    float d = 0.0f, c = 0.0f, s = 1.0f;
    // A negative count, a null comp and a null source are each refused before anything runs.
    EXPECT_EQ(eft_accumulate(&d, &c, &s, -1), cudaErrorInvalidValue);
    EXPECT_EQ(eft_accumulate(&d, nullptr, &s, 1), cudaErrorInvalidValue);
    EXPECT_EQ(eft_accumulate_scaled(&d, &c, nullptr, 1.0f, 1), cudaErrorInvalidValue);
    // d still 0 shows the refused calls wrote nothing.
    EXPECT_EQ(d, 0.0f);
}

}  // namespace
