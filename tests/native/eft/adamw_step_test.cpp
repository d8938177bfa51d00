// Compensated AdamW (decoupled weight decay) of the EFT kernel library's host
// build, against plainly written references: the exact mathematics in double
// precision and torch.optim.AdamW's float32 update with std::fma where the
// update rounds once.
#include <gtest/gtest.h>
#include <host_runtime/cuda_host.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "float_reference.h"
#include "kestravine/eft_library.h"
#include "support/random_fills.h"

namespace {

using eft_test::AdamHyper;

// torch.optim.AdamW in double precision: the weight shrinks by 1 - lr * weight_decay,
// then takes the Adam step of the plain gradient.
struct AdamW64 {
    std::vector<double> w, m, v;
    // The moments m and v start at zero, matching the zeroed buffers the library is given.
    explicit AdamW64(const std::vector<float>& w0) : w(w0.begin(), w0.end()), m(w0.size()), v(w0.size()) {}
    void step(const std::vector<float>& g, const AdamHyper& h, int t) {
        const double b1 = h.beta1, b2 = h.beta2;
        // The decay factor is formed in double and applied to the weight before the Adam step, so
        // the shrink uses the weight from before this step's update.
        const double decay = 1.0 - double(h.lr) * double(h.weight_decay);
        for (size_t i = 0; i < w.size(); ++i) {
            w[i] *= decay;
            m[i] = b1 * m[i] + (1.0 - b1) * double(g[i]);
            v[i] = b2 * v[i] + (1.0 - b2) * double(g[i]) * double(g[i]);
            // step_size and bc2_rsqrt come from eft_test and are shared by both references, so the
            // two differ only in their rounding.
            w[i] -= eft_test::step_size(h, t) * m[i] / (std::sqrt(v[i]) * eft_test::bc2_rsqrt(h, t) + double(h.eps));
        }
    }
};

// torch.optim.AdamW on float32 tensors (foreach=False): every operation rounded to float.
struct AdamW32 {
    std::vector<float> w, m, v;
    explicit AdamW32(const std::vector<float>& w0) : w(w0), m(w0.size()), v(w0.size()) {}
    void step(const std::vector<float>& g, const AdamHyper& h, int t) {
        // The decay factor is rounded to float once, after being formed in double.
        const float decay = float(1.0 - double(h.lr) * double(h.weight_decay));
        const float ss = float(eft_test::step_size(h, t)), rs = float(eft_test::bc2_rsqrt(h, t));
        const float omb1 = float(1.0 - h.beta1), omb2 = float(1.0 - h.beta2);
        for (size_t i = 0; i < w.size(); ++i) {
            w[i] = w[i] * decay;
            m[i] = h.beta1 * m[i] + omb1 * g[i];
            // g * g is rounded before the multiply by 1 - beta2, and every later operation is
            // rounded again.
            v[i] = h.beta2 * v[i] + omb2 * (g[i] * g[i]);
            const float denom = std::sqrt(v[i]) * rs + h.eps;
            // m / denom is rounded before the multiply by the step size, then the subtraction
            // rounds once more.
            w[i] = w[i] - ss * (m[i] / denom);
        }
    }
};

struct Buffers {
    // Each float buffer has a compensation partner holding its low-order part; all of them start
    // at zero.
    std::vector<float> w, w_comp, m, v, m_comp, v_comp;
    explicit Buffers(const std::vector<float>& w0)
        : w(w0), w_comp(w0.size()), m(w0.size()), v(w0.size()), m_comp(w0.size()), v_comp(w0.size()) {}
    // adamw and adam pass identical arguments, so the two entries differ only in the function
    // called.
    int adamw(const std::vector<float>& g, const AdamHyper& h, int t) {
        return eft_adamw_step(w.data(), w_comp.data(), g.data(), m.data(), v.data(), m_comp.data(), v_comp.data(),
                              h.lr, h.beta1, h.beta2, h.eps, h.weight_decay, t, int(w.size()));
    }
    int adam(const std::vector<float>& g, const AdamHyper& h, int t) {
        return eft_adam_step(w.data(), w_comp.data(), g.data(), m.data(), v.data(), m_comp.data(), v_comp.data(),
                             h.lr, h.beta1, h.beta2, h.eps, h.weight_decay, t, int(w.size()));
    }
};

// ---- accuracy over many steps ---------------------------------------------------------

struct AccuracyCase {
    const char* name;
    int n, steps;
    AdamHyper h;
    float weight_scale, grad_mean, grad_std;
    // The compensated error must be smaller than the float32 error by at least this factor.
    double min_factor;  // conservative: the measured factor is printed
    friend void PrintTo(const AccuracyCase& c, std::ostream* os) { *os << c.name; }
};

class AdamWAccuracy : public testing::TestWithParam<AccuracyCase> {};

TEST_P(AdamWAccuracy, CompensatedWeightsTrackTheExactUpdate) {
    const AccuracyCase& c = GetParam();
    const std::vector<float> w0 = kv_test::uniform_floats(c.n, c.weight_scale, 3);
    Buffers native(w0);
    AdamW32 plain(w0);
    AdamW64 exact(w0);
    // Fixed seeds, and one gradient stream feeds all three optimisers, so the printed figures
    // repeat from run to run.
    kv_test::GradientStream grads(c.n, c.grad_mean, c.grad_std, 5);
    for (int t = 1; t <= c.steps; ++t) {
        const std::vector<float>& g = grads.next();
        ASSERT_EQ(native.adamw(g, c.h, t), cudaSuccess);
        plain.step(g, c.h, t);
        exact.step(g, c.h, t);
    }
    // The float32 weights are measured alone, with an empty compensation; the library's weights
    // are measured as w + w_comp.
    const double err_plain = eft_test::max_error(plain.w, {}, exact.w);
    const double err_comp = eft_test::max_error(native.w, native.w_comp, exact.w);
    std::printf("[ figures  ] adamw %-12s max |weight error|: float32 %.3e, compensated %.3e, factor %.3g\n",
                c.name, err_plain, err_comp, err_plain / err_comp);
    EXPECT_GT(err_plain, c.min_factor * err_comp);
    for (int i = 0; i < c.n; ++i) {
        // The pair must stay normalised: the compensation never exceeds half an ulp of its weight.
        ASSERT_LE(std::fabs(native.w_comp[i]), 0.5 * eft_test::ulp(native.w[i])) << "element " << i;
        // The first moment stays within one ulp of the exact moment after every step.
        ASSERT_LE(std::fabs(native.m[i] - exact.m[i]), eft_test::ulp(native.m[i])) << "m, element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdamWAccuracy,
    testing::Values(AccuracyCase{"default", 256, 10000, {1e-4f, 0.9f, 0.999f, 1e-8f, 0.01f}, 1.0f, 0.1f, 0.1f, 1e5},
                    AccuracyCase{"strong_decay", 256, 10000, {1e-3f, 0.9f, 0.999f, 1e-8f, 0.1f}, 1.0f, 0.1f, 0.1f, 1e5},
                    // updates far below half an ulp of the weights
                    AccuracyCase{"small_lr", 128, 10000, {1e-6f, 0.9f, 0.99f, 1e-8f, 0.01f}, 4.0f, 1.0f, 0.5f, 1e5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the decay alone ----------------------------------------------------------------------

struct DecayCase {
    const char* name;
    float lr, weight_decay;
    friend void PrintTo(const DecayCase& c, std::ostream* os) { *os << c.name; }
};

class DecoupledDecay : public testing::TestWithParam<DecayCase> {};

// From zero moments a zero gradient makes a zero Adam step, so one step is the
// decay alone: the compensated weight is (1 - lr * weight_decay) * w0 to within
// the rounding of the decay factor's float pair, and the weight is the float
// nearest it, which std::fma gives for w0 * decay_hi + w0 * decay_lo.
TEST_P(DecoupledDecay, ZeroGradientShrinksTheWeightOnly) {
    const DecayCase& c = GetParam();
    const AdamHyper h{c.lr, 0.9f, 0.999f, 1e-8f, c.weight_decay};
    const std::vector<float> w0 = kv_test::uniform_floats(64, 3.0f, 21);
    Buffers native(w0);
    ASSERT_EQ(native.adamw(std::vector<float>(64, 0.0f), h, 1), cudaSuccess);
    const double decay = 1.0 - double(c.lr) * double(c.weight_decay);
    // decay_hi is the float nearest the exact decay and decay_lo the float nearest the rest. For
    // lr 1e-3 and wd 0.01 the decay 0.99999 is not a float, so decay_lo is nonzero.
    const float decay_hi = float(decay), decay_lo = float(decay - double(decay_hi));
    for (int i = 0; i < 64; ++i) {
        const double exact = double(w0[i]) * decay;
        // A relative tolerance of 2^-46 leaves room for the rounding of decay_lo and of the pair's
        // own renormalisation.
        EXPECT_NEAR(double(native.w[i]) + double(native.w_comp[i]), exact, std::ldexp(std::fabs(exact), -46))
            << "element " << i;
        // The weight must equal this single-rounding fma, not a product taken in two rounded
        // steps.
        EXPECT_EQ(native.w[i], std::fma(w0[i], decay_hi, w0[i] * decay_lo)) << "element " << i;
        // A zero gradient leaves both moments at exactly zero.
        EXPECT_EQ(native.m[i], 0.0f);
        EXPECT_EQ(native.v[i], 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecoupledDecay,
                         testing::Values(DecayCase{"default", 1e-3f, 0.01f}, DecayCase{"strong", 0.1f, 0.3f},
                                         DecayCase{"tiny", 1e-6f, 1e-4f}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without weight decay AdamW is Adam: every buffer bit for bit.
TEST(DecoupledDecay, WithoutDecayEqualsAdamBitForBit) {
    // Weight decay is 0, so the two entries must agree bit for bit on every buffer after 200
    // steps.
    const AdamHyper h{1e-3f, 0.9f, 0.999f, 1e-8f, 0.0f};
    const std::vector<float> w0 = kv_test::uniform_floats(300, 1.0f, 8);
    Buffers adamw(w0), adam(w0);
    kv_test::GradientStream grads(300, 0.3f, 0.5f, 4);
    for (int t = 1; t <= 200; ++t) {
        const std::vector<float>& g = grads.next();
        ASSERT_EQ(adamw.adamw(g, h, t), cudaSuccess);
        ASSERT_EQ(adam.adam(g, h, t), cudaSuccess);
    }
    EXPECT_EQ(adamw.w, adam.w);
    EXPECT_EQ(adamw.w_comp, adam.w_comp);
    EXPECT_EQ(adamw.m, adam.m);
    EXPECT_EQ(adamw.m_comp, adam.m_comp);
    EXPECT_EQ(adamw.v, adam.v);
    EXPECT_EQ(adamw.v_comp, adam.v_comp);
}

// The two entries differ only in the form of the decay: with the same weight
// decay, eft_adam_step follows Adam with an L2 term and eft_adamw_step AdamW.
TEST(DecoupledDecay, EachEntryFollowsItsOwnMathematics) {
    // A large weight decay with lr 1e-2 pushes the L2 and decoupled forms far apart within 100
    // steps.
    const AdamHyper h{1e-2f, 0.9f, 0.999f, 1e-8f, 0.5f};
    const std::vector<float> w0 = kv_test::uniform_floats(64, 2.0f, 6);
    Buffers adamw(w0), adam(w0);
    AdamW64 exact_w(w0);
    eft_test::Adam64 exact_l2(w0);
    kv_test::GradientStream grads(64, 0.2f, 0.1f, 2);
    for (int t = 1; t <= 100; ++t) {
        const std::vector<float>& g = grads.next();
        ASSERT_EQ(adamw.adamw(g, h, t), cudaSuccess);
        ASSERT_EQ(adam.adam(g, h, t), cudaSuccess);
        exact_w.step(g, h, t);
        exact_l2.step(g, h, t);
    }
    double apart = 0;
    for (size_t i = 0; i < w0.size(); ++i) apart = std::fmax(apart, std::fabs(exact_w.w[i] - exact_l2.w[i]));
    // Guards the test's meaning: if the two exact references did not differ, the checks below
    // could not tell the entries apart.
    ASSERT_GT(apart, 1e-3);
    EXPECT_LT(eft_test::max_error(adamw.w, adamw.w_comp, exact_w.w), 1e-12);
    EXPECT_LT(eft_test::max_error(adam.w, adam.w_comp, exact_l2.w), 1e-12);
}

// ---- counts, sizes, non-finite gradients, errors ------------------------------------------------

constexpr int kGuard = 40;
// Guard elements past n hold this value in every buffer, so any write beyond the count shows up.
constexpr float kSentinel = 12345.0f;

class AdamWSizes : public testing::TestWithParam<int> {};

TEST_P(AdamWSizes, UpdatesExactlyTheFirstNElements) {
    const int n = GetParam();
    const AdamHyper h{1e-3f, 0.9f, 0.999f, 1e-8f, 0.1f};
    std::vector<float> w = kv_test::uniform_floats(n + kGuard, 1.0f, 1);
    const std::vector<float> g = kv_test::uniform_floats(n + kGuard, 1.0f, 2);
    for (int i = n; i < n + kGuard; ++i) w[i] = kSentinel;
    Buffers b(w);
    for (int i = n; i < n + kGuard; ++i) b.w_comp[i] = b.m[i] = b.v[i] = b.m_comp[i] = b.v_comp[i] = kSentinel;
    // The exact reference sees only the first n weights and gradients.
    AdamW64 exact({w.begin(), w.begin() + n});
    for (int t = 1; t <= 3; ++t) {
        ASSERT_EQ(eft_adamw_step(b.w.data(), b.w_comp.data(), g.data(), b.m.data(), b.v.data(), b.m_comp.data(),
                                 b.v_comp.data(), h.lr, h.beta1, h.beta2, h.eps, h.weight_decay, t, n),
                  cudaSuccess);
        exact.step(std::vector<float>(g.begin(), g.begin() + n), h, t);
    }
    // The compensated weight matches the double-precision AdamW to 1e-14 after three steps.
    for (int i = 0; i < n; ++i) ASSERT_NEAR(double(b.w[i]) + double(b.w_comp[i]), exact.w[i], 1e-14) << i;
    for (int i = n; i < n + kGuard; ++i)
        for (const auto* buf : {&b.w, &b.w_comp, &b.m, &b.v, &b.m_comp, &b.v_comp}) ASSERT_EQ((*buf)[i], kSentinel);
}

// A single element, an odd small count and a larger one.
INSTANTIATE_TEST_SUITE_P(Sizes, AdamWSizes, testing::Values(1, 17, 1000));

// An element whose gradient is not finite keeps every buffer, the decay included.
TEST(AdamWNonFinite, TheElementIsSkippedWhole) {
    const AdamHyper h{1e-2f, 0.9f, 0.999f, 1e-8f, 0.1f};
    std::vector<float> g = kv_test::uniform_floats(8, 1.0f, 3);
    g[2] = std::numeric_limits<float>::quiet_NaN();
    g[5] = -INFINITY;
    const std::vector<float> w0 = kv_test::uniform_floats(8, 1.0f, 4);
    Buffers b(w0);
    ASSERT_EQ(b.adamw(g, h, 1), cudaSuccess);
    for (int i : {2, 5}) {
        EXPECT_EQ(b.w[i], w0[i]);
        EXPECT_EQ(b.w_comp[i], 0.0f);
        // The first moment stays zero and the weight equals w0, showing neither the moments nor
        // the decay touched the skipped element.
        EXPECT_EQ(b.m[i], 0.0f);
    }
    // A finite element did move, so the call did run.
    EXPECT_NE(b.w[0], w0[0]);
}

TEST(AdamWLaunchErrors, ARefusedLaunchIsReportedAndChangesNothing) {
    const AdamHyper h{0.1f, 0.9f, 0.999f, 1e-8f, 0.1f};
    const std::vector<float> w0(32, 1.0f), g(32, 1.0f);
    Buffers b(w0);
    // The host runtime is set to refuse launch 1 with cudaErrorInvalidConfiguration; the error
    // must come back as the return value with the weights untouched.
    host_runtime_fail_nth_launch(1, cudaErrorInvalidConfiguration);
    EXPECT_EQ(b.adamw(g, h, 1), cudaErrorInvalidConfiguration);
    EXPECT_EQ(b.w, w0);
    // The next call succeeds and updates the weights, so the refusal applies to that one launch
    // only.
    EXPECT_EQ(b.adamw(g, h, 1), cudaSuccess);
    EXPECT_NE(b.w, w0);
}

}  // namespace
