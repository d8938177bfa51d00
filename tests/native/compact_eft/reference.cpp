/*
 * Models the optimizer in plain scalar code, element by element in groups of 16. State keeps each
 * weight as an FP16 value plus an FP4-coded residual, and each moment as FP4 codes plus INT2 codes
 * of what FP4 leaves, with one float scale per group for each code array and a float compensation
 * per element. init fills the weight part from the input weights and zeroes the compensation. step
 * decodes weight and moments from the codes that init or the previous step left, updates them by
 * Adam and codes them again. All arithmetic uses the flush-to-zero helpers imported below.
 */
#include "reference.h"

#include "support/codebooks.h"
#include "support/flush_to_zero.h"
#include "support/group_quant_reference.h"
#include "support/half_float.h"
#include "support/moment_bound.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ref {

namespace {

using kv_test::ftz::add;
using kv_test::ftz::flush;
using kv_test::ftz::fma;
using kv_test::ftz::max;
using kv_test::ftz::min;
using kv_test::ftz::mul;
using kv_test::ftz::rcp;
using kv_test::ftz::sqrt;
using kv_test::ftz::sub;
using kv_test::ftz::two_product;
using kv_test::ftz::two_sum;
using kv_test::Fp4Group;
using kv_test::Int2Group;
using kv_test::fp4_quantise;
using kv_test::from_half;
using kv_test::int2_quantise;
using kv_test::kFp4Levels;
using kv_test::kInt2Levels;
using kv_test::saturate_to_half_range;
using kv_test::to_half;

}  // namespace

// Members initialise in declaration order, and groups is declared before the vectors, so it is
// already set when the scale vectors use it. groups is the count rounded up to whole groups of 16:
// 17 gives 2, and 0 gives 0.
State::State(int count)
    : n(count),
      groups((count + 15) / 16),
      w_fp16(count),
      w_code(count),
      m_fp4(count),
      m_int2(count),
      v_fp4(count),
      v_int2(count),
      w_scale(groups),
      m_fp4_scale(groups),
      m_int2_scale(groups),
      v_fp4_scale(groups),
      v_int2_scale(groups),
      comp(count) {}

// At step 0, beta^0 = 1, so both corrections are 0.
float bias_correction(float beta, int step) { return 1.0f - std::pow(beta, static_cast<float>(step)); }

namespace {

int group_begin(int g) { return 16 * g; }
// The last group may be short: with n = 17, group 1 covers only element 16.
int group_end(const State& s, int g) { return std::min(s.n, 16 * g + 16); }

void set_fp4(const Fp4Group& q, int g, int begin, std::vector<unsigned>& codes, std::vector<float>& scales) {
    scales[g] = q.scale;
    for (size_t k = 0; k < q.codes.size(); ++k) codes[begin + k] = q.codes[k];
}

}  // namespace

// Each weight is flushed, saturated to the FP16 range and rounded to FP16. What the rounding lost,
// taken against the saturated value, is coded by FP4 per group.
void init(State& s, const float* weights) {
    for (int g = 0; g < s.groups; ++g) {
        std::vector<float> residual;
        for (int i = group_begin(g); i < group_end(s, g); ++i) {
            const float x = saturate_to_half_range(flush(weights[i]));
            s.w_fp16[i] = to_half(x);
            residual.push_back(sub(x, from_half(s.w_fp16[i])));
            s.comp[i] = 0.0f;
        }
        set_fp4(fp4_quantise(residual), g, group_begin(g), s.w_code, s.w_scale);
    }
}

void step(State& s, float* weights_out, const float* grad, const Hyper& h, int t) {
    // Lower bound for the stored second moment and for its bias-corrected value, which keeps the
    // root below at or above 1e-5 for finite values.
    const float floor_v = 1e-10f;
    const float bc1 = bias_correction(h.beta1, t), bc2 = bias_correction(h.beta2, t);
    // The bound on m_hat / sqrt(v_hat): the one on m / sqrt(v), bias-corrected.
    const float m_hat_bound =
        float(kv_test::first_moment_bound(h.beta1, h.beta2, t) * std::sqrt(double(bc2)) / double(bc1));
    for (int g = 0; g < s.groups; ++g) {
        const int begin = group_begin(g);
        const int end = group_end(s, g);
        std::vector<float> w_residual, w_half, m_next, v_next;
        for (int i = begin; i < end; ++i) {
            // The weight is decoded as FP16 plus scale times FP4 level. Each moment is decoded as
            // its FP4 part plus its INT2 part. The decoded second moment can fall below 0, so it
            // is raised to 0.
            float w = fma(s.w_scale[g], kFp4Levels[s.w_code[i]], from_half(s.w_fp16[i]));
            const float m = fma(s.m_fp4_scale[g], kFp4Levels[s.m_fp4[i]],
                                mul(s.m_int2_scale[g], kInt2Levels[s.m_int2[i]]));
            const float v = max(0.0f, fma(s.v_fp4_scale[g], kFp4Levels[s.v_fp4[i]],
                                          mul(s.v_int2_scale[g], kInt2Levels[s.v_int2[i]])));
            float c = s.comp[i];

            struct Moments {
                float m, v;  // v before the floor
            };
            // Computes beta2 * v + (1 - beta2) * g^2 and beta1 * m + (1 - beta1) * g. two_product
            // splits each product into a rounded value and its error, and two_sum does the same
            // for the sum. All the errors are added back before the final rounding.
            const auto moments = [&](float gr) {
                // second moment
                const float k2 = sub(1.0f, h.beta2);
                const auto p = two_product(gr, gr);
                const auto b2 = two_product(p.value, k2);
                const auto a2 = two_product(v, h.beta2);
                const auto s2 = two_sum(a2.value, b2.value);
                const float vn = add(s2.value, add(s2.error, fma(p.error, k2, add(a2.error, b2.error))));

                // first moment
                const float k1 = sub(1.0f, h.beta1);
                const auto b1 = two_product(gr, k1);
                const auto a1 = two_product(m, h.beta1);
                const auto s1 = two_sum(a1.value, b1.value);
                return Moments{add(s1.value, add(s1.error, add(a1.error, b1.error))), vn};
            };

            // A gradient that is not finite, or whose new second moment is not (its
            // square overflowed), is not applied: the moments decay as for 0.
            bool bad = !std::isfinite(grad[i]);
            // A non-finite gradient is replaced by 0. If a finite gradient's new second moment
            // overflows, the moments are recomputed as for 0 and the element is marked bad as
            // well.
            Moments next = moments(bad ? 0.0f : grad[i]);
            if (!std::isfinite(next.v)) {
                bad = true;
                next = moments(0.0f);
            }
            const float mn = next.m;
            // The stored second moment is kept within [1e-10, FLT_MAX].
            const float vn = min(max(next.v, floor_v), std::numeric_limits<float>::max());

            // The first moment divided is held within m_hat_bound times the root.
            const float v_hat = max(mul(vn, rcp(bc2)), floor_v);
            const float root = sqrt(v_hat);
            const float d = add(root, h.eps);
            const float limit = mul(root, m_hat_bound);
            // m_hat is clamped to plus or minus root times m_hat_bound before the update u = m_hat
            // * lr / (root + eps).
            const float m_hat = min(max(mul(mn, rcp(bc1)), -limit), limit);
            const float u = mul(mul(m_hat, h.lr), rcp(d));

            // Not applied either when the new weight's FP16 value would be infinite.
            const float y = sub(-u, c);
            // Kahan-style compensated addition of -u. c carries what earlier additions lost and is
            // folded into y; after the sum, (t - w) - y recovers what this addition lost.
            const float t = add(w, y);
            // 65520 lies half way between 65504, the largest FP16 value, and 65536, so a value at
            // or above it would round to infinity in FP16. When any check fails, the weight and c
            // stay as decoded.
            if (!bad && std::isfinite(u) && !(std::fabs(t) >= 65520.0f)) {
                c = sub(sub(t, w), y);
                w = t;
            }

            // The residual is taken against the saturated value, so the FP16 part plus the
            // residual rebuild w_coded, not w.
            const float w_coded = saturate_to_half_range(w);
            s.w_fp16[i] = to_half(w_coded);
            const float f = from_half(s.w_fp16[i]);
            s.comp[i] = c;
            w_half.push_back(f);
            w_residual.push_back(sub(w_coded, f));
            m_next.push_back(mn);
            v_next.push_back(vn);
        }

        const Fp4Group wq = fp4_quantise(w_residual);
        set_fp4(wq, g, begin, s.w_code, s.w_scale);
        // Written weights are rebuilt from the new FP16 value and the FP4 coding of its residual,
        // not taken from w directly.
        for (int i = begin; i < end; ++i) weights_out[i] = fma(wq.scale, wq.levels[i - begin], w_half[i - begin]);

        // Each moment is coded in two passes: FP4 first, then INT2 of what FP4 leaves, that is the
        // value minus scale times level.
        const auto code_moment = [&](const std::vector<float>& value, std::vector<unsigned>& fp4_codes,
                                     std::vector<float>& fp4_scales, std::vector<unsigned>& int2_codes,
                                     std::vector<float>& int2_scales) {
            const Fp4Group q = fp4_quantise(value);
            set_fp4(q, g, begin, fp4_codes, fp4_scales);
            std::vector<float> rest;
            for (size_t k = 0; k < value.size(); ++k) rest.push_back(sub(value[k], mul(q.scale, q.levels[k])));
            const Int2Group r = int2_quantise(rest);
            int2_scales[g] = r.scale;
            for (size_t k = 0; k < rest.size(); ++k) int2_codes[begin + k] = r.codes[k];
        };
        code_moment(m_next, s.m_fp4, s.m_fp4_scale, s.m_int2, s.m_int2_scale);
        code_moment(v_next, s.v_fp4, s.v_fp4_scale, s.v_int2, s.v_int2_scale);
    }
}

}  // namespace ref
