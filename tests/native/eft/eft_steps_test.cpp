// Compensated SGD and Adam of the EFT kernel library (host build) against the
// exact mathematics in double precision and against plain float32 updates.
#include <gtest/gtest.h>
#include <host_runtime/cuda_host.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <vector>

#include "kestravine/eft_library.h"
#include "float_reference.h"
#include "support/random_fills.h"

namespace {

using eft_test::AdamHyper;

// ---- accuracy over many steps ---------------------------------------------------------

struct SgdCase {
    const char* name;
    int n, steps;
    float lr, weight_decay;
    float weight_scale, grad_mean, grad_std;
    double min_factor;  // conservative: the measured factor is printed
    friend void PrintTo(const SgdCase& c, std::ostream* os) { *os << c.name; }
};

class SgdAccuracy : public testing::TestWithParam<SgdCase> {};

// Runs three SGD updates in lockstep on the same gradient sequence: the library's compensated step
// on w and comp, the float32 reference and the double reference. Afterwards it compares their
// largest errors against the double result.
TEST_P(SgdAccuracy, CompensatedWeightsTrackTheExactUpdate) {
    const SgdCase& c = GetParam();
    // Seed 11 makes every run draw the same starting weights, and one copy w0 seeds all three
    // updates so they start from identical values.
    const std::vector<float> w0 = kv_test::uniform_floats(c.n, c.weight_scale, 11);
    // comp starts at zero, so the compensated value w + comp equals w0 before the first step.
    std::vector<float> w = w0, comp(c.n, 0.0f);
    eft_test::Sgd32 plain{w0};
    // The inner braces build a vector<double> from w0's range, so the exact reference holds the
    // same starting values widened to double.
    eft_test::Sgd64 exact{{w0.begin(), w0.end()}};
    kv_test::GradientStream grads(c.n, c.grad_mean, c.grad_std, 7);
    for (int t = 1; t <= c.steps; ++t) {
        // g is passed to all three updates in this iteration before next() is called again.
        const std::vector<float>& g = grads.next();
        // ASSERT ends the test on the first failing call, so a partly stepped run is never
        // compared with the references.
        ASSERT_EQ(eft_sgd_step(w.data(), comp.data(), g.data(), c.lr, c.weight_decay, c.n), cudaSuccess);
        plain.step(g, c.lr, c.weight_decay);
        exact.step(g, c.lr, c.weight_decay);
    }
    // An empty compensation vector makes max_error measure the float32 weights alone.
    const double err_plain = eft_test::max_error(plain.w, {}, exact.w);
    // Here each element is measured as double(w) + double(comp), the value the compensated step
    // carries.
    const double err_comp = eft_test::max_error(w, comp, exact.w);
    std::printf("[ figures  ] sgd %-14s max |error|: float32 %.3e, compensated %.3e, factor %.3g\n", c.name,
                err_plain, err_comp, err_plain / err_comp);
    // With min_factor 1e4, a float32 error of 1e-3 passes only if the compensated error is below
    // 1e-7.
    EXPECT_GT(err_plain, c.min_factor * err_comp);
    // The weight alone is the float nearest the compensated value.
    for (int i = 0; i < c.n; ++i) ASSERT_LE(std::fabs(comp[i]), 0.5 * eft_test::ulp(w[i])) << "element " << i;
}

// The name generator turns each case's name into the suffix of the instantiated test.
INSTANTIATE_TEST_SUITE_P(
    Cases, SgdAccuracy,
    testing::Values(SgdCase{"small_lr", 256, 20000, 1e-4f, 0.0f, 1.0f, 0.5f, 1.0f, 1e4},
                    SgdCase{"weight_decay", 256, 20000, 1e-3f, 0.01f, 1.0f, 0.5f, 1.0f, 1e4},
                    // every update below half an ulp: float32 never moves at all
                    SgdCase{"tiny_updates", 64, 5000, 1e-8f, 0.0f, 1.0f, 1.0f, 0.1f, 1e4}),
    [](const auto& info) { return std::string(info.param.name); });

// Same shape as SgdCase, with the Adam hyperparameters bundled in h.
struct AdamCase {
    const char* name;
    int n, steps;
    // Aggregate order is lr, beta1, beta2, eps, weight_decay, matching the braces in the
    // instantiation below.
    AdamHyper h;
    float weight_scale, grad_mean, grad_std;
    // Weights and moments get separate required factors. The moment factor applies to both m and
    // v.
    double min_weight_factor, min_moment_factor;
    friend void PrintTo(const AdamCase& c, std::ostream* os) { *os << c.name; }
};

class AdamAccuracy : public testing::TestWithParam<AdamCase> {};

TEST_P(AdamAccuracy, CompensatedStateTracksTheExactUpdate) {
    const AdamCase& c = GetParam();
    const std::vector<float> w0 = kv_test::uniform_floats(c.n, c.weight_scale, 3);
    // All state past w is value-initialised to zero, matching Adam64 and Adam32, whose m and v
    // start as zeros.
    std::vector<float> w = w0, wc(c.n), m(c.n), v(c.n), mc(c.n), vc(c.n);
    eft_test::Adam32 plain(w0);
    eft_test::Adam64 exact(w0);
    kv_test::GradientStream grads(c.n, c.grad_mean, c.grad_std, 5);
    // t starts at 1: the references divide by 1 - beta^t, which is zero at t = 0, and the library
    // rejects step 0.
    for (int t = 1; t <= c.steps; ++t) {
        const std::vector<float>& g = grads.next();
        // The argument order is weight, weight compensation, gradient, m, v, m compensation, v
        // compensation, then the hyperparameters, step and count.
        ASSERT_EQ(eft_adam_step(w.data(), wc.data(), g.data(), m.data(), v.data(), mc.data(), vc.data(), c.h.lr,
                                c.h.beta1, c.h.beta2, c.h.eps, c.h.weight_decay, t, c.n),
                  cudaSuccess);
        plain.step(g, c.h, t);
        exact.step(g, c.h, t);
    }
    const double w_plain = eft_test::max_error(plain.w, {}, exact.w);
    const double w_comp = eft_test::max_error(w, wc, exact.w);
    const double m_plain = eft_test::max_error(plain.m, {}, exact.m);
    const double m_comp = eft_test::max_error(m, mc, exact.m);
    const double v_plain = eft_test::max_error(plain.v, {}, exact.v);
    const double v_comp = eft_test::max_error(v, vc, exact.v);
    std::printf("[ figures  ] adam %-13s max |error| float32 / compensated: weight %.3e / %.3e (x%.3g), "
                "m %.3e / %.3e (x%.3g), v %.3e / %.3e (x%.3g)\n",
                c.name, w_plain, w_comp, w_plain / w_comp, m_plain, m_comp, m_plain / m_comp, v_plain, v_comp,
                v_plain / v_comp);
    EXPECT_GT(w_plain, c.min_weight_factor * w_comp);
    EXPECT_GT(m_plain, c.min_moment_factor * m_comp);
    EXPECT_GT(v_plain, c.min_moment_factor * v_comp);
    // Each stored value alone is within an ulp of the exact one: the moments
    // stay meaningful to a fallback that ignores the compensations.
    for (int i = 0; i < c.n; ++i) {
        // m on its own, without mc, must lie within one ulp of the exact first moment. The next
        // line checks the same for v.
        ASSERT_LE(std::fabs(m[i] - exact.m[i]), eft_test::ulp(m[i])) << "m, element " << i;
        ASSERT_LE(std::fabs(v[i] - exact.v[i]), eft_test::ulp(v[i])) << "v, element " << i;
        ASSERT_LE(std::fabs(wc[i]), 0.5 * eft_test::ulp(w[i])) << "weight comp, element " << i;
    }
}

// small_lr uses beta2 0.99, and its starting weights are drawn with scale 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdamAccuracy,
    testing::Values(AdamCase{"default", 256, 10000, {1e-4f, 0.9f, 0.999f, 1e-8f, 0.0f}, 1.0f, 0.1f, 0.1f, 1e4, 1e4},
                    AdamCase{"weight_decay", 256, 10000, {1e-4f, 0.9f, 0.999f, 1e-8f, 0.01f}, 1.0f, 0.1f, 0.1f, 1e4,
                             1e4},
                    AdamCase{"small_lr", 128, 10000, {1e-6f, 0.9f, 0.99f, 1e-8f, 0.0f}, 4.0f, 1.0f, 0.5f, 1e4, 1e4}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- one step, every size ---------------------------------------------------------------

// Sentinels past n: a kernel that writes past its count would change them.
constexpr int kGuard = 40;
// Sentinel elements are compared with ASSERT_EQ, so a single changed bit past n fails the test.
constexpr float kSentinel = 12345.0f;

class StepSizes : public testing::TestWithParam<int> {};

// One SGD step on n elements, checked against the formula in double. The guard elements past n
// must come back unchanged.
TEST_P(StepSizes, SgdUpdatesExactlyTheFirstNElements) {
    const int n = GetParam();
    std::vector<float> w = kv_test::uniform_floats(n + kGuard, 1.0f, 1), comp(n + kGuard, 0.0f);
    std::vector<float> g = kv_test::uniform_floats(n + kGuard, 1.0f, 2);
    // Only w and comp carry sentinels. The gradients past n are random values that the step must
    // not consume.
    for (int i = n; i < n + kGuard; ++i) w[i] = comp[i] = kSentinel;
    const std::vector<float> w0 = w;
    ASSERT_EQ(eft_sgd_step(w.data(), comp.data(), g.data(), 0.01f, 0.1f, n), cudaSuccess);
    for (int i = 0; i < n; ++i) {
        // The reference uses double(0.01f) and double(0.1f), the exact float constants passed to
        // the kernel. For w0 = 1 and g = 0.5 it gives 1 - 0.01 * (0.5 + 0.1) = 0.994.
        const double exact = double(w0[i]) - double(0.01f) * (double(g[i]) + double(0.1f) * double(w0[i]));
        // A tolerance of 1e-13 is far below float32 resolution, so the weight and its compensation
        // together must carry the double-precision result.
        ASSERT_NEAR(double(w[i]) + double(comp[i]), exact, 1e-13) << "element " << i;
    }
    for (int i = n; i < n + kGuard; ++i) ASSERT_EQ(w[i], kSentinel) << "element " << i;
    for (int i = n; i < n + kGuard; ++i) ASSERT_EQ(comp[i], kSentinel) << "element " << i;
}

// Three Adam steps starting from zero moments, checked after the last step against Adam64 on the
// first n elements.
TEST_P(StepSizes, AdamUpdatesExactlyTheFirstNElements) {
    const int n = GetParam();
    const AdamHyper h{1e-3f, 0.9f, 0.999f, 1e-8f, 0.01f};
    std::vector<float> w = kv_test::uniform_floats(n + kGuard, 1.0f, 1);
    std::vector<float> g = kv_test::uniform_floats(n + kGuard, 1.0f, 2);
    // Five state buffers: [0] weight compensation, [1] m, [2] v, [3] m compensation, [4] v
    // compensation, as the call below passes them.
    std::vector<std::vector<float>> state(5, std::vector<float>(n + kGuard, 0.0f));
    for (int i = n; i < n + kGuard; ++i) {
        w[i] = kSentinel;
        for (auto& s : state) s[i] = kSentinel;
    }
    // The reference sees only the first n weights, so its sizes match the kernel's count.
    eft_test::Adam64 exact({w.begin(), w.begin() + n});
    for (int t = 1; t <= 3; ++t) {
        ASSERT_EQ(eft_adam_step(w.data(), state[0].data(), g.data(), state[1].data(), state[2].data(), state[3].data(),
                                state[4].data(), h.lr, h.beta1, h.beta2, h.eps, h.weight_decay, t, n),
                  cudaSuccess);
        // The same gradients are reused at every step, truncated to n elements for the reference.
        exact.step(std::vector<float>(g.begin(), g.begin() + n), h, t);
    }
    for (int i = 0; i < n; ++i) {
        // Each pair of value and compensation must agree with the double reference to 1e-14.
        ASSERT_NEAR(double(w[i]) + double(state[0][i]), exact.w[i], 1e-14) << "element " << i;
        ASSERT_NEAR(double(state[1][i]) + double(state[3][i]), exact.m[i], 1e-14) << "element " << i;
        ASSERT_NEAR(double(state[2][i]) + double(state[4][i]), exact.v[i], 1e-14) << "element " << i;
    }
    for (int i = n; i < n + kGuard; ++i) {
        ASSERT_EQ(w[i], kSentinel) << "element " << i;
        for (auto& s : state) ASSERT_EQ(s[i], kSentinel) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, StepSizes, testing::Values(1, 15, 17, 1000));

// ---- non-finite gradients -----------------------------------------------------------------

// An element whose gradient is not finite is skipped: every buffer of it keeps
// its bits, and the other elements step exactly as they would without it.
class NonFiniteGradient : public testing::TestWithParam<float> {};

// The bad positions include the first and the last index.
constexpr int kN = 40;
const int kBad[] = {0, 7, 31, 39};

// Seed 9 is fixed, so two calls differ only at the bad positions.
std::vector<float> gradients_with(float bad) {
    std::vector<float> g = kv_test::uniform_floats(kN, 1.0f, 9);
    for (int i : kBad) g[i] = bad;
    return g;
}

// Membership test over kBad, used to pick the expected value of each element.
bool is_bad(int i) { return std::find(std::begin(kBad), std::end(kBad), i) != std::end(kBad); }

// comp starts at a nonzero 1e-9, so a skipped element can be told apart from one whose
// compensation was reset to zero.
TEST_P(NonFiniteGradient, SgdSkipsTheElement) {
    const std::vector<float> w0 = kv_test::uniform_floats(kN, 1.0f, 4);
    std::vector<float> w = w0, comp(kN, 1e-9f), w_ok = w0, comp_ok(kN, 1e-9f);
    // g_ok puts the finite 0.5 at the bad positions, giving a reference run in which every element
    // steps.
    const std::vector<float> g = gradients_with(GetParam()), g_ok = gradients_with(0.5f);
    // Three steps show that a skipped element stays put across repeated calls and that its
    // neighbours keep matching.
    for (int t = 0; t < 3; ++t) {
        ASSERT_EQ(eft_sgd_step(w.data(), comp.data(), g.data(), 0.1f, 0.01f, kN), cudaSuccess);
        ASSERT_EQ(eft_sgd_step(w_ok.data(), comp_ok.data(), g_ok.data(), 0.1f, 0.01f, kN), cudaSuccess);
    }
    for (int i = 0; i < kN; ++i) {
        if (is_bad(i)) {
            // EXPECT_EQ compares the exact float values, so any change to a skipped element fails.
            EXPECT_EQ(w[i], w0[i]) << "element " << i;
            EXPECT_EQ(comp[i], 1e-9f) << "element " << i;
        } else {
            EXPECT_EQ(w[i], w_ok[i]) << "element " << i;
            EXPECT_EQ(comp[i], comp_ok[i]) << "element " << i;
        }
    }
}

TEST_P(NonFiniteGradient, AdamSkipsTheElement) {
    const std::vector<float> w0 = kv_test::uniform_floats(kN, 1.0f, 4);
    // state[0] the weights, then weight_comp, m, v, m_comp, v_comp
    std::vector<std::vector<float>> s(6, std::vector<float>(kN, 0.25f)), s_ok;
    s[0] = w0;
    // Only the weight compensation starts at zero. The moment buffers and their compensations keep
    // 0.25.
    s[1].assign(kN, 0.0f);
    // s_ok starts from the same state. start keeps a copy to compare skipped elements against.
    s_ok = s;
    const std::vector<std::vector<float>> start = s;
    const std::vector<float> g = gradients_with(GetParam()), g_ok = gradients_with(0.5f);
    for (int t = 1; t <= 3; ++t) {
        // Both runs take step t before t advances, so their bias corrections match.
        for (auto* run : {&s, &s_ok}) {
            auto& r = *run;
            const float* grad = run == &s ? g.data() : g_ok.data();
            ASSERT_EQ(eft_adam_step(r[0].data(), r[1].data(), grad, r[2].data(), r[3].data(), r[4].data(), r[5].data(),
                                    1e-2f, 0.9f, 0.999f, 1e-8f, 0.01f, t, kN),
                      cudaSuccess);
        }
    }
    // All six buffers are compared: bad elements against their start, the rest against the run
    // with finite gradients.
    for (int b = 0; b < 6; ++b)
        for (int i = 0; i < kN; ++i)
            EXPECT_EQ(s[b][i], is_bad(i) ? start[b][i] : s_ok[b][i]) << "buffer " << b << ", element " << i;
}

// NaN must be detected with isnan, because it compares false with everything.
INSTANTIATE_TEST_SUITE_P(Values, NonFiniteGradient,
                         testing::Values(std::numeric_limits<float>::quiet_NaN(), INFINITY, -INFINITY),
                         [](const auto& info) {
                             return std::isnan(info.param) ? std::string("nan")
                                                           : info.param > 0 ? "plus_inf" : "minus_inf";
                         });

// ---- arguments of every step entry, empty tensors and launch errors --------------------------

struct CallCase {
    const char* name;
    int n, step;
    // null_pointer replaces only b[2], the gradient argument, with nullptr.
    bool null_pointer;
    int expected;
    friend void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }
};

class StepArguments : public testing::TestWithParam<CallCase> {};

// Each case calls the three step entries with the same buffers and expects the same code from
// each. It also counts the kernel launches they cause.
TEST_P(StepArguments, ReturnTheCodeAndLaunchOnlyForValidWork) {
    const CallCase& c = GetParam();
    // Seven disjoint slices of 16 floats each, one per pointer argument.
    std::vector<float> buf(7 * 16, 0.5f);
    float* b[7];
    for (int k = 0; k < 7; ++k) b[k] = c.null_pointer && k == 2 ? nullptr : buf.data() + 16 * k;
    // The launch counter is read before the calls, so only these three calls are counted.
    const unsigned long long launches = host_runtime_launch_count();
    EXPECT_EQ(eft_sgd_step(b[0], b[1], b[2], 0.1f, 0.0f, c.n), c.expected);
    EXPECT_EQ(eft_adam_step(b[0], b[1], b[2], b[3], b[4], b[5], b[6], 0.1f, 0.9f, 0.999f, 1e-8f, 0.0f, c.step, c.n),
              c.expected);
    EXPECT_EQ(eft_adamw_step(b[0], b[1], b[2], b[3], b[4], b[5], b[6], 0.1f, 0.9f, 0.999f, 1e-8f, 0.1f, c.step, c.n),
              c.expected);
    // Three launches happen only when the calls succeed with n > 0. An empty tensor returns
    // success without launching, even with a null pointer.
    EXPECT_EQ(host_runtime_launch_count() - launches, c.expected == cudaSuccess && c.n > 0 ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StepArguments,
    testing::Values(CallCase{"valid", 16, 1, false, cudaSuccess},
                    CallCase{"empty", 0, 1, false, cudaSuccess},
                    CallCase{"empty_null_pointers", 0, 1, true, cudaSuccess},
                    CallCase{"negative_count", -1, 1, false, cudaErrorInvalidValue},
                    CallCase{"null_pointer", 16, 1, true, cudaErrorInvalidValue}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StepArguments, AdamAndAdamWRejectStepZero) {
    std::vector<float> b(7, 0.5f);
    // A zero step is rejected before any launch, and the last assertion checks that all seven
    // floats are untouched.
    EXPECT_EQ(eft_adam_step(&b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], 0.1f, 0.9f, 0.999f, 1e-8f, 0.0f, 0, 1),
              cudaErrorInvalidValue);
    EXPECT_EQ(eft_adamw_step(&b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], 0.1f, 0.9f, 0.999f, 1e-8f, 0.1f, 0, 1),
              cudaErrorInvalidValue);
    EXPECT_EQ(b, std::vector<float>(7, 0.5f));
}

TEST(LaunchErrors, ARefusedLaunchIsReportedOnceAndChangesNothing) {
    std::vector<float> w(32, 1.0f), comp(32, 0.0f), g(32, 1.0f);
    // In this test the first eft_sgd_step below gets the injected error and the second one
    // succeeds.
    host_runtime_fail_nth_launch(1, cudaErrorInvalidConfiguration);
    EXPECT_EQ(eft_sgd_step(w.data(), comp.data(), g.data(), 0.1f, 0.0f, 32), cudaErrorInvalidConfiguration);
    // The refused launch leaves the weights exactly as they were.
    EXPECT_EQ(w, std::vector<float>(32, 1.0f));
    EXPECT_EQ(eft_sgd_step(w.data(), comp.data(), g.data(), 0.1f, 0.0f, 32), cudaSuccess);
    // With w = 1, g = 1, lr 0.1 and no decay, the step gives 1 - 0.1 * 1 = 0.9.
    EXPECT_FLOAT_EQ(w[0], 0.9f);
}

}  // namespace
