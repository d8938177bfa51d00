// A plain emulation of compact Adam: the same quantisation and update, written
// element by element and group by group in straightforward C++, every float
// operation with denormals flushed to zero as the device computes. The state is
// kept decoded (levels and scales), so the library's packing is checked too.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace eft_test {

inline float ftz(float x) { return std::fabs(x) < FLT_MIN ? std::copysign(0.0f, x) : x; }
inline float f_add(float a, float b) { return ftz(ftz(a) + ftz(b)); }
inline float f_sub(float a, float b) { return ftz(ftz(a) - ftz(b)); }
inline float f_mul(float a, float b) { return ftz(ftz(a) * ftz(b)); }
inline float f_fma(float a, float b, float c) { return ftz(std::fma(ftz(a), ftz(b), ftz(c))); }
inline float f_rcp(float x) { return ftz(1.0f / ftz(x)); }
inline float f_sqrt(float x) { return ftz(std::sqrt(ftz(x))); }

// Nearest FP4 level; a value halfway between two levels takes the upper one.
inline float nearest_fp4_level(float y) {
    static const float levels[] = {-6, -4, -3, -2, -1.5f, -1, -0.5f, 0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
    float best = levels[0];
    for (float l : levels) {
        const double d = std::fabs(double(y) - l), bd = std::fabs(double(y) - best);
        if (d <= bd) best = l;  // ascending order: a tie goes to the upper level
    }
    return best + 0.0f;  // -0 -> +0
}

inline float nearest_int2_level(float z) {
    const float threshold = 0.6667f;
    if (z < -threshold) return -1.0f;
    if (z < 0.0f) return -0.3333f;
    if (z < threshold) return 0.3333f;
    return 1.0f;  // also NaN
}

// Float32 to the nearest FP16 value (ties to even), as a float.
inline float round_to_half(float x) {
    if (std::isnan(x)) return x;
    const double a = std::fabs(double(x));
    const double quantum = a < 0x1p-14 ? 0x1p-24 : std::ldexp(1.0, std::ilogb(a) - 10);
    const double r = std::nearbyint(a / quantum) * quantum;
    return float(std::copysign(r > 65504.0 ? INFINITY : r, double(x)));
}

inline float saturate_to_half_range(float x) {
    return std::fabs(x) >= 65520.0f ? std::copysign(65504.0f, x) : x;
}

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
        std::vector<float> target(n_), m(n_), v(n_);
        for (int i = 0; i < n_; ++i) {
            float w = p[i], mi = 0, vi = 0, carried = 0;
            if (initialized_) {
                const int g = i / 16;
                w = f_fma(w_scale_[g], w_level_[i], h_[i]);
                mi = m_.value(i);
                vi = std::fmax(0.0f, v_.value(i));
                if (ef_) carried = f_mul(float(ef_code_[i]), f_mul(w_scale_[g], 1.0f / 512.0f));
            }
            float shift = carried;
            // Applied only when the new second moment is finite: not for a gradient
            // that is not, nor for one whose square overflows.
            const float m_next = f_add(f_mul(beta1, mi), f_mul(omb1, grad[i]));
            const float v_next = f_add(f_mul(beta2, vi), f_mul(omb2, f_mul(grad[i], grad[i])));
            if (std::isfinite(v_next)) {
                mi = m_next;
                vi = v_next;
                const float denom = f_add(f_mul(f_sqrt(vi), rs), eps);
                shift = f_add(carried, f_mul(-ss, f_mul(mi, f_rcp(denom))));
            }
            // A weight past the FP16 range saturates at its largest value.
            target[i] = saturate_to_half_range(f_add(w, shift));
            m[i] = mi;
            v[i] = vi;
        }
        for (int g = 0; g < groups_; ++g) {
            const int first = 16 * g, last = std::min(n_, first + 16);
            std::vector<float> residual;
            for (int i = first; i < last; ++i) {
                h_[i] = round_to_half(target[i]);
                residual.push_back(f_sub(target[i], h_[i]));
            }
            w_scale_[g] = fp4_code(residual, &w_level_[first]);
            for (int i = first; i < last; ++i) {
                p[i] = f_fma(w_scale_[g], w_level_[i], h_[i]);
                if (ef_) ef_code_[i] = ef_code(f_sub(target[i], p[i]), w_scale_[g]);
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
                residual.push_back(f_sub(x, h_[i]));
            }
            w_scale_[g] = fp4_code(residual, &w_level_[first]);
            for (int i = first; i < last; ++i) ef_code_[i] = 0;
        }
        initialized_ = true;
    }

private:
    // FP4-codes x into levels; returns the group's scale.
    static float fp4_code(const std::vector<float>& x, float* level) {
        float a = 0;
        for (float e : x) a = std::fmax(a, std::fabs(ftz(e)));
        const float s = f_mul(std::fmax(a, 1e-12f), 0.16666667f);
        const float r = f_rcp(s);
        for (size_t k = 0; k < x.size(); ++k) {
            const float y = std::fmin(std::fmax(f_mul(x[k], r), -6.0f), 6.0f);
            level[k] = nearest_fp4_level(y);
        }
        return s;
    }

    static int ef_code(float error, float scale) {
        const float k = std::nearbyint(f_mul(f_mul(error, 512.0f), f_rcp(scale)));
        return int(std::fmin(std::fmax(k, -2047.0f), 2047.0f));
    }

    // A moment: FP4 part plus an INT2-coded remainder.
    struct Moment {
        std::vector<float> fp4_level, int2_level, fp4_scale, int2_scale;
        Moment(int n, int groups) : fp4_level(n), int2_level(n), fp4_scale(groups), int2_scale(groups) {}
        float value(int i) const {
            return f_fma(fp4_scale[i / 16], fp4_level[i], f_mul(int2_scale[i / 16], int2_level[i]));
        }
        void code_group(const std::vector<float>& x, int first, int last) {
            const int g = first / 16;
            const std::vector<float> part(x.begin() + first, x.begin() + last);
            fp4_scale[g] = fp4_code(part, &fp4_level[first]);
            float a = 0;
            std::vector<float> rest;
            for (int i = first; i < last; ++i) {
                rest.push_back(f_fma(-fp4_scale[g], fp4_level[i], x[i]));
                a = std::fmax(a, std::fabs(rest.back()));
            }
            int2_scale[g] = std::fmax(a, 1e-12f);
            const float q = f_rcp(int2_scale[g]);
            for (int i = first; i < last; ++i) int2_level[i] = nearest_int2_level(f_mul(rest[i - first], q));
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
