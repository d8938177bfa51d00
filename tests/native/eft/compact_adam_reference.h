// A plain emulation of compact Adam: the same quantisation and update, written
// element by element and group by group in straightforward C++, every float
// operation with denormals flushed to zero as the device computes. The state is
// kept decoded (levels and scales), so the library's packing is checked too.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/codebooks.h"
#include "support/flush_to_zero.h"
#include "support/group_quant_reference.h"
#include "support/half_float.h"
#include "support/moment_bound.h"

namespace eft_test {

namespace ftz = kv_test::ftz;
using kv_test::round_to_half;
using kv_test::saturate_to_half_range;

class CompactAdamReference {
public:
    CompactAdamReference(int n, bool error_feedback)
        : n_(n), ef_(error_feedback), groups_((n + 15) / 16), h_(n), w_level_(n), w_scale_(groups_),
          m_(n, groups_), v_(n, groups_), ef_code_(n) {}

    // One step on p (n floats): as the library, the first step loads p.
    void step(std::vector<float>& p, const std::vector<float>& grad, float lr, float beta1, float beta2, float eps,
              int t) {
        const float ss = float(lr / (1.0 - std::pow(double(beta1), t)));
        const float rs = float(1.0 / std::sqrt(1.0 - std::pow(double(beta2), t)));
        const float omb1 = float(1.0 - double(beta1)), omb2 = float(1.0 - double(beta2));
        const float bound = float(kv_test::first_moment_bound(beta1, beta2, t));
        std::vector<float> target(n_), m(n_), v(n_);
        for (int i = 0; i < n_; ++i) {
            float w = p[i], mi = 0, vi = 0, carried = 0;
            if (initialized_) {
                const int g = i / 16;
                w = ftz::fma(w_scale_[g], w_level_[i], h_[i]);
                mi = m_.value(i);
                vi = std::fmax(0.0f, v_.value(i));
                if (ef_) carried = ftz::mul(float(ef_code_[i]), ftz::mul(w_scale_[g], 1.0f / 512.0f));
            }
            float shift = carried;
            // Applied only when the new second moment is finite: not for a gradient
            // that is not, nor for one whose square overflows. The first moment it
            // divides is held within `bound` times the root of the second.
            const float m_next = ftz::add(ftz::mul(beta1, mi), ftz::mul(omb1, grad[i]));
            const float v_next = ftz::add(ftz::mul(beta2, vi), ftz::mul(omb2, ftz::mul(grad[i], grad[i])));
            if (std::isfinite(v_next)) {
                mi = m_next;
                vi = v_next;
                const float root = ftz::sqrt(vi);
                const float limit = ftz::mul(root, bound);
                const float held = ftz::min(ftz::max(mi, -limit), limit);
                const float denom = ftz::add(ftz::mul(root, rs), eps);
                shift = ftz::add(carried, ftz::mul(-ss, ftz::mul(held, ftz::rcp(denom))));
            }
            // A weight past the FP16 range saturates at its largest value.
            target[i] = saturate_to_half_range(ftz::add(w, shift));
            m[i] = mi;
            v[i] = vi;
        }
        for (int g = 0; g < groups_; ++g) {
            const int first = 16 * g, last = std::min(n_, first + 16);
            std::vector<float> residual;
            for (int i = first; i < last; ++i) {
                h_[i] = round_to_half(target[i]);
                residual.push_back(ftz::sub(target[i], h_[i]));
            }
            w_scale_[g] = fp4_code(residual, &w_level_[first]);
            for (int i = first; i < last; ++i) {
                p[i] = ftz::fma(w_scale_[g], w_level_[i], h_[i]);
                if (ef_) ef_code_[i] = ef_code(ftz::sub(target[i], p[i]), w_scale_[g]);
            }
            m_.code_group(m, first, last);
            v_.code_group(v, first, last);
        }
        initialized_ = true;
    }

    // Reloads the weights from p (n floats) and clears the carried errors; the
    // moments stay. Later steps start from the reloaded weights.
    void load_weights(const std::vector<float>& p) {
        for (int g = 0; g < groups_; ++g) {
            const int first = 16 * g, last = std::min(n_, first + 16);
            std::vector<float> residual;
            for (int i = first; i < last; ++i) {
                const float x = saturate_to_half_range(p[i]);
                h_[i] = round_to_half(x);
                residual.push_back(ftz::sub(x, h_[i]));
            }
            w_scale_[g] = fp4_code(residual, &w_level_[first]);
            for (int i = first; i < last; ++i) ef_code_[i] = 0;
        }
        initialized_ = true;
    }

private:
    // FP4-codes x into levels; returns the group's scale.
    static float fp4_code(const std::vector<float>& x, float* level) {
        const kv_test::Fp4Group q = kv_test::fp4_quantise(x);
        std::copy(q.levels.begin(), q.levels.end(), level);
        return q.scale;
    }

    static int ef_code(float error, float scale) {
        const float k = std::nearbyint(ftz::mul(ftz::mul(error, 512.0f), ftz::rcp(scale)));
        return int(std::fmin(std::fmax(k, -2047.0f), 2047.0f));
    }

    // A moment: FP4 part plus an INT2-coded remainder.
    struct Moment {
        std::vector<float> fp4_level, int2_level, fp4_scale, int2_scale;
        Moment(int n, int groups) : fp4_level(n), int2_level(n), fp4_scale(groups), int2_scale(groups) {}
        float value(int i) const {
            return ftz::fma(fp4_scale[i / 16], fp4_level[i], ftz::mul(int2_scale[i / 16], int2_level[i]));
        }
        void code_group(const std::vector<float>& x, int first, int last) {
            const int g = first / 16;
            const std::vector<float> part(x.begin() + first, x.begin() + last);
            fp4_scale[g] = fp4_code(part, &fp4_level[first]);
            std::vector<float> rest;
            for (int i = first; i < last; ++i) rest.push_back(ftz::fma(-fp4_scale[g], fp4_level[i], x[i]));
            const kv_test::Int2Group q = kv_test::int2_quantise(rest);
            int2_scale[g] = q.scale;
            for (int i = first; i < last; ++i) int2_level[i] = kv_test::kInt2Levels[q.codes[i - first]];
        }
    };

    int n_;
    bool ef_;
    int groups_;
    bool initialized_ = false;
    std::vector<float> h_, w_level_, w_scale_;
    Moment m_, v_;
    std::vector<int> ef_code_;
};

}  // namespace eft_test
