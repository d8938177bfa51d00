// One element never destroys its group: a finite gradient whose square overflows,
// a new second moment that overflows, a finite gradient far larger than the others
// of its group, a weight pushed past the FP16 range and a weight loaded from beyond
// it each stay with their element. The other weights of the group come out as the
// scalar reference computes them, every scale stays finite, and nothing becomes NaN
// over the following steps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "library_handle.h"
#include "support/outweighing_gradient.h"
#include "support/random_fills.h"
#include "reference.h"
#include "state_compare.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

::testing::AssertionResult scales_finite(const compact_eft_adam_state& r) {
    const int groups = (r.n + 15) / 16;
    for (const RecordBuffer& b : buffers_of(r)) {
        if (b.layout != kv::compact_state::Layout::GroupScales) continue;
        const auto* scales = static_cast<const float*>(b.data);
        for (int g = 0; g < groups; ++g)
            if (!std::isfinite(scales[g]))
                return ::testing::AssertionFailure() << b.name << "[" << g << "] = " << scales[g];
    }
    return ::testing::AssertionSuccess();
}

struct FaultCase {
    const char* id;
    ref::Hyper h;
    int element;          // the faulty element, in the first group
    float gradient;       // its gradient at every step
    float weight;         // its weight at the start
    bool same_as_nan;     // its gradient acts exactly as a NaN gradient would
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.id; }
};

class OneElement : public testing::TestWithParam<FaultCase> {};

TEST_P(OneElement, NeverDestroysItsGroup) {
    const FaultCase& c = GetParam();
    const int n = 20;  // a whole group and a partial one
    Record r = make_record(n), twin = make_record(n);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(twin, nullptr);
    ref::State want(n);
    std::vector<float> w = kv_test::awkward_weights(n, 7);
    for (float& x : w) x = std::isfinite(x) ? x : 0.5f;
    w[c.element] = c.weight;
    std::vector<float> want_w = w, twin_w = w;
    ref::init(want, want_w.data());

    for (int t = 1; t <= 4; ++t) {
        SCOPED_TRACE("step " + std::to_string(t));
        std::vector<float> g(n);
        for (int i = 0; i < n; ++i) g[i] = 0.01f * static_cast<float>((i * 7 + t) % 11) - 0.05f;
        g[c.element] = c.gradient;
        std::vector<float> twin_g = g;
        twin_g[c.element] = kNaN;
        const ref::Hyper& h = c.h;
        ASSERT_EQ(compact_eft_adam_step(r.get(), w.data(), g.data(), h.lr, h.beta1, h.beta2, h.eps, t), cudaSuccess);
        ASSERT_EQ(compact_eft_adam_step(twin.get(), twin_w.data(), twin_g.data(), h.lr, h.beta1, h.beta2, h.eps, t),
                  cudaSuccess);
        ref::step(want, want_w.data(), g.data(), h, t);
        ASSERT_TRUE(state_matches(*r, want));
        ASSERT_TRUE(floats_match("weights", w.data(), want_w.data(), n));
        ASSERT_TRUE(scales_finite(*r));
        for (int i = 0; i < n; ++i) ASSERT_TRUE(std::isfinite(w[i])) << "element " << i << " = " << w[i];
        if (c.same_as_nan) {
            ASSERT_TRUE(floats_match("weights against a NaN gradient", w.data(), twin_w.data(), n));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OneElement,
    testing::Values(
        // |g| >= about 1.8e19: g * g overflows, and with it the new second moment
        FaultCase{"square_overflows", {1e-3f, 0.9f, 0.999f, 1e-8f}, 3, 1e20f, 0.25f, true},
        FaultCase{"negative_square_overflows", {1e-3f, 0.9f, 0.999f, 1e-8f}, 0, -2e19f, -1.5f, true},
        // g * g is finite, but (1 - beta2) * g^2 is not for a beta2 of -1
        FaultCase{"second_moment_overflows", {1e-3f, 0.9f, -1.0f, 1e-8f}, 5, 1.8e19f, 2.0f, true},
        // the update would carry the weight past 65520, where FP16 is infinite: not applied
        FaultCase{"update_leaves_fp16_range", {100.0f, 0.0f, 0.0f, 1e-8f}, 2, -1.0f, 65500.0f, false},
        FaultCase{"update_leaves_fp16_range_below", {100.0f, 0.0f, 0.0f, 1e-8f}, 9, 1.0f, -65480.0f, false}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.id); });

// ---- a finite gradient far larger than the rest of its group ---------------------------------

using kv_test::OutweighingCase;

class OutweighingGradient : public testing::TestWithParam<OutweighingCase> {};

// The other moments of the group are coded against the large one, below 1e8 or so
// times larger against its rounding error. The other weights come out as the
// reference computes them, and none moves further than 10 lr in a step (Adam's
// steps are about lr this early) or reaches the end of the FP16 range.
TEST_P(OutweighingGradient, LeavesTheOtherWeightsOfItsGroupAdamSteps) {
    const OutweighingCase& c = GetParam();
    const int n = 20, big = 3;
    const ref::Hyper h{1e-3f, 0.9f, 0.999f, 1e-8f};
    Record r = make_record(n);
    ASSERT_NE(r, nullptr);
    ref::State want(n);
    std::vector<float> w(n, 1.0f), want_w = w, g(n, 1.0f);
    g[big] = c.gradient;
    ref::init(want, want_w.data());
    for (int t = 1; t <= 8; ++t) {
        SCOPED_TRACE("step " + std::to_string(t));
        const std::vector<float> before = w;
        ASSERT_EQ(compact_eft_adam_step(r.get(), w.data(), g.data(), h.lr, h.beta1, h.beta2, h.eps, t), cudaSuccess);
        ref::step(want, want_w.data(), g.data(), h, t);
        ASSERT_TRUE(state_matches(*r, want));
        ASSERT_TRUE(floats_match("weights", w.data(), want_w.data(), n));
        ASSERT_TRUE(kv_test::others_stay_near(before, w, big, h.lr));
    }
}

INSTANTIATE_TEST_SUITE_P(Gradients, OutweighingGradient, kv_test::outweighing_cases(),
                         kv_test::outweighing_case_name);

// The update that would leave the range is not applied: the weight keeps its value.
TEST(OneElement, WeightPushedPastFp16RangeStaysWhereItWas) {
    std::vector<float> w(16, 1.0f), g(16, 0.5f);
    w[4] = 65504.0f;
    g[4] = -1.0f;
    Record r = make_record(16);
    ASSERT_NE(r, nullptr);
    for (int t = 1; t <= 3; ++t)
        ASSERT_EQ(compact_eft_adam_step(r.get(), w.data(), g.data(), 64.0f, 0.0f, 0.0f, 0.0f, t), cudaSuccess);
    EXPECT_EQ(w[4], 65504.0f);
    EXPECT_EQ(r->eft_comp[4], 0.0f);
    for (int i = 0; i < 16; ++i) {
        if (i != 4) {
            EXPECT_LT(w[i], 1.0f) << "element " << i << " was not updated";
        }
    }
}

// A weight loaded from beyond the FP16 range saturates; its group keeps its residuals.
TEST(OneElement, WeightLoadedPastFp16RangeSaturates) {
    std::vector<float> w(16);
    for (int i = 0; i < 16; ++i) w[i] = 1.0f + std::ldexp(static_cast<float>(i), -14);
    w[7] = 1e6f;
    w[8] = -std::numeric_limits<float>::infinity();
    Record r = make_record(16);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(compact_eft_adam_init_weights(r.get(), w.data()), cudaSuccess);
    ref::State want(16);
    ref::init(want, w.data());
    EXPECT_TRUE(state_matches(*r, want));
    EXPECT_TRUE(scales_finite(*r));
    const auto* h = reinterpret_cast<const uint16_t*>(r->w_fp16);
    EXPECT_EQ(h[7], 0x7BFF);  // 65504
    EXPECT_EQ(h[8], 0xFBFF);  // -65504
    EXPECT_LT(r->w_res_scales[0], 1e-4f) << "the other residuals (below 2^-11) set the scale";
}

}  // namespace
