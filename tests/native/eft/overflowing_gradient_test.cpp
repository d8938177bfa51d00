// Finite gradients at the edge of float32 in the compensated SGD, Adam and AdamW of
// the EFT kernel library (host build). A gradient whose square overflows (Adam,
// AdamW) or whose L2 term overflows (all three) is skipped as a non-finite one is:
// every buffer of the element keeps its bits, and the element steps again with the
// next ordinary gradient. A step that overflows although its gradient is taken
// leaves the weight at the infinity that plain float32 arithmetic gives, with a zero
// compensation. No buffer ever becomes NaN.
#include <gtest/gtest.h>
#include <host_runtime/cuda_host.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "float_reference.h"
#include "kestravine/eft_library.h"

namespace {

using eft_test::AdamHyper;

enum class Optimizer { Sgd, Adam, AdamW };

// What one step does with the element.
enum class Outcome {
    Applied,    // the compensated step, as the exact mathematics gives it
    Skipped,    // every buffer keeps its bits
    Overflows,  // the weight becomes plain float32's infinity, its compensation zero
};

struct Step {
    float grad;
    Outcome outcome;
};

struct OverflowCase {
    std::string name;
    Optimizer optimizer;
    float lr, weight_decay;
    std::vector<Step> steps;
    float w0 = 0.5f;
    friend void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }
};

constexpr float kBeta1 = 0.9f, kBeta2 = 0.999f, kEps = 1e-8f;

// One element's buffers: the weight, then weight_comp, m, v, m_comp, v_comp.
struct Element {
    float w, w_comp = 0.0f, m = 0.0f, v = 0.0f, m_comp = 0.0f, v_comp = 0.0f;
    bool same_bits(const Element& o) const { return std::memcmp(this, &o, sizeof(Element)) == 0; }
    bool any_nan() const {
        for (float x : {w, w_comp, m, v, m_comp, v_comp})
            if (std::isnan(x)) return true;
        return false;
    }
};

std::ostream& operator<<(std::ostream& os, const Element& e) {
    return os << "w " << e.w << " + " << e.w_comp << ", m " << e.m << " + " << e.m_comp << ", v " << e.v << " + "
              << e.v_comp;
}

int native_step(Element& e, const OverflowCase& c, float g, int t) {
    switch (c.optimizer) {
        case Optimizer::Sgd:
            return eft_sgd_step(&e.w, &e.w_comp, &g, c.lr, c.weight_decay, 1);
        case Optimizer::Adam:
            return eft_adam_step(&e.w, &e.w_comp, &g, &e.m, &e.v, &e.m_comp, &e.v_comp, c.lr, kBeta1, kBeta2, kEps,
                                 c.weight_decay, t, 1);
        case Optimizer::AdamW:
            return eft_adamw_step(&e.w, &e.w_comp, &g, &e.m, &e.v, &e.m_comp, &e.v_comp, c.lr, kBeta1, kBeta2, kEps,
                                  c.weight_decay, t, 1);
    }
    return -1;
}

// The exact step in double precision from the element's compensated values.
struct Exact {
    double w, m, v;
};

Exact exact_step(const Element& e, const OverflowCase& c, float g, int t) {
    const AdamHyper h{c.lr, kBeta1, kBeta2, kEps, c.weight_decay};
    double w = double(e.w) + double(e.w_comp);
    if (c.optimizer == Optimizer::Sgd) return {w - double(c.lr) * (double(g) + double(c.weight_decay) * w), 0, 0};
    double gd = g;
    if (c.optimizer == Optimizer::Adam)
        gd += double(c.weight_decay) * w;
    else
        w *= 1.0 - double(c.lr) * double(c.weight_decay);
    const double m = kBeta1 * (double(e.m) + double(e.m_comp)) + (1.0 - double(kBeta1)) * gd;
    const double v = kBeta2 * (double(e.v) + double(e.v_comp)) + (1.0 - double(kBeta2)) * gd * gd;
    w -= eft_test::step_size(h, t) * m / (std::sqrt(v) * eft_test::bc2_rsqrt(h, t) + double(kEps));
    return {w, m, v};
}

// The weight after plain float32 SGD or AdamW (torch.optim's update of a float32
// tensor) from the element's weight, the moments taken from the native step.
float plain_weight(const Element& before, const Element& after, const OverflowCase& c, float g, int t) {
    const AdamHyper h{c.lr, kBeta1, kBeta2, kEps, c.weight_decay};
    if (c.optimizer == Optimizer::Sgd) return before.w - c.lr * (g + c.weight_decay * before.w);
    const float decayed = before.w * float(1.0 - double(c.lr) * double(c.weight_decay));
    const float denom = std::sqrt(after.v) * float(eft_test::bc2_rsqrt(h, t)) + kEps;
    return decayed - float(eft_test::step_size(h, t)) * (after.m / denom);
}

void expect_close(double value, double comp, double exact, const char* what) {
    EXPECT_NEAR(value + comp, exact, 1e-12 * std::fmax(1.0, std::fabs(exact))) << what;
}

class OverflowingGradient : public testing::TestWithParam<OverflowCase> {};

TEST_P(OverflowingGradient, NeverMakesNaNAndFollowsTheRule) {
    const OverflowCase& c = GetParam();
    Element e{c.w0};
    for (size_t k = 0; k < c.steps.size(); ++k) {
        const Step& s = c.steps[k];
        const int t = static_cast<int>(k) + 1;
        SCOPED_TRACE(testing::Message() << "step " << t << ", gradient " << s.grad);
        const Element before = e;
        ASSERT_EQ(native_step(e, c, s.grad, t), cudaSuccess);
        ASSERT_FALSE(e.any_nan()) << e;
        switch (s.outcome) {
            case Outcome::Applied: {
                ASSERT_TRUE(std::isfinite(e.w)) << e;
                const Exact x = exact_step(before, c, s.grad, t);
                expect_close(e.w, e.w_comp, x.w, "weight");
                if (c.optimizer != Optimizer::Sgd) {
                    expect_close(e.m, e.m_comp, x.m, "m");
                    expect_close(e.v, e.v_comp, x.v, "v");
                }
                break;
            }
            case Outcome::Skipped:
                EXPECT_TRUE(e.same_bits(before)) << e << " (before: " << before << ")";
                break;
            case Outcome::Overflows: {
                const float plain = plain_weight(before, e, c, s.grad, t);
                ASSERT_TRUE(std::isinf(plain)) << "the case does not overflow: " << plain;
                EXPECT_EQ(e.w, plain) << e;
                EXPECT_EQ(e.w_comp, 0.0f) << e;
                if (c.optimizer != Optimizer::Sgd) {
                    const Exact x = exact_step(before, c, s.grad, t);
                    expect_close(e.m, e.m_comp, x.m, "m");
                    expect_close(e.v, e.v_comp, x.v, "v");
                }
                break;
            }
        }
    }
}

using O = Optimizer;
constexpr Outcome kApplied = Outcome::Applied, kSkipped = Outcome::Skipped, kOverflows = Outcome::Overflows;

// The ladder of gradients, each twice and then an ordinary one: 1.8e19 squares to
// 3.24e38, below FLT_MAX (3.40e38); 1.9e19 and up overflow once squared. `above` is
// what a step with a gradient from 1.9e19 up does.
void add_ladder(std::vector<OverflowCase>& cases, const std::string& prefix, Optimizer optimizer, Outcome above) {
    const struct {
        const char* name;
        float g;
    } rungs[] = {{"1_8e19", 1.8e19f}, {"1_9e19", 1.9e19f}, {"1e30", 1e30f}, {"3e38", 3e38f}, {"minus_3e38", -3e38f}};
    for (const auto& r : rungs) {
        const Outcome outcome = r.g == 1.8e19f ? kApplied : above;
        cases.push_back(
            {prefix + "_" + r.name, optimizer, 1e-3f, 0.0f, {{r.g, outcome}, {r.g, outcome}, {0.1f, kApplied}}});
    }
}

std::vector<OverflowCase> all_cases() {
    std::vector<OverflowCase> cases;
    add_ladder(cases, "adam", O::Adam, kSkipped);
    add_ladder(cases, "adamw", O::AdamW, kSkipped);
    add_ladder(cases, "sgd", O::Sgd, kApplied);  // no square: lr * g stays finite
    const OverflowCase edges[] = {
        // The L2 term 1e38 * 0.5 is finite, its square is not: skipped at every step.
        {"adam_weight_decay_1e38", O::Adam, 1e-3f, 1e38f, {{0.1f, kSkipped}, {0.1f, kSkipped}}},
        // The L2 term 1e38 * 10 itself overflows.
        {"adam_l2_term_overflows", O::Adam, 1e-3f, 1e38f, {{0.1f, kSkipped}}, 10.0f},
        // Decoupled decay by 1 - 1e35: the weight goes to -5e34, then overflows as
        // plain float32 AdamW's does, to +inf and then -inf.
        {"adamw_weight_decay_1e38", O::AdamW, 1e-3f, 1e38f, {{0.1f, kApplied}, {0.1f, kOverflows}, {0.1f, kOverflows}}},
        // The weight goes to -5e34; then its L2 term overflows and the step is skipped.
        {"sgd_weight_decay_1e38", O::Sgd, 1e-3f, 1e38f, {{0.1f, kApplied}, {0.1f, kSkipped}}},
        // lr times the L2 term overflows; the infinite weight's L2 term is not finite.
        {"sgd_weight_decay_1e38_step_overflows", O::Sgd, 10.0f, 1e38f, {{0.1f, kOverflows}, {0.1f, kSkipped}}},
        // lr * g overflows.
        {"sgd_step_overflows", O::Sgd, 10.0f, 0.0f, {{3e38f, kOverflows}}},
        {"sgd_step_overflows_negative", O::Sgd, 10.0f, 0.0f, {{-3e38f, kOverflows}}},
    };
    cases.insert(cases.end(), std::begin(edges), std::end(edges));
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, OverflowingGradient, testing::ValuesIn(all_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
