#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ref {

float ftz(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x; }
float add(float a, float b) { return ftz(ftz(a) + ftz(b)); }
float sub(float a, float b) { return ftz(ftz(a) - ftz(b)); }
float mul(float a, float b) { return ftz(ftz(a) * ftz(b)); }
float fma(float a, float b, float c) { return ftz(std::fma(ftz(a), ftz(b), ftz(c))); }
float rcp(float x) { return ftz(1.0f / ftz(x)); }
float sqrt(float x) { return ftz(std::sqrt(ftz(x))); }
float max(float a, float b) { return std::fmax(ftz(a), ftz(b)); }
float min(float a, float b) { return std::fmin(ftz(a), ftz(b)); }

uint16_t to_half(float x) {
    const _Float16 h = static_cast<_Float16>(ftz(x));
    uint16_t bits;
    std::memcpy(&bits, &h, 2);
    return bits;
}

float from_half(uint16_t bits) {
    _Float16 h;
    std::memcpy(&h, &bits, 2);
    return static_cast<float>(h);
}

const float kFp4Levels[15] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f, 6.0f,
                              -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
const float kInt2Levels[4] = {-1.0f, -0.3333f, 0.3333f, 1.0f};

namespace {

constexpr float kFloor = 1e-12f;

float abs_max(const std::vector<float>& x) {
    float a = std::numeric_limits<float>::quiet_NaN();
    for (float v : x) a = max(a, std::fabs(ftz(v)));
    return a;
}

// The level nearest y, the larger one on a tie; distances in double are exact
// wherever a tie is possible.
unsigned nearest_fp4_code(float y) {
    unsigned best = 0;
    double best_distance = std::numeric_limits<double>::infinity();
    static const std::vector<unsigned> ascending = [] {
        std::vector<unsigned> codes(15);
        for (unsigned c = 0; c < 15; ++c) codes[c] = c;
        std::sort(codes.begin(), codes.end(), [](unsigned a, unsigned b) { return kFp4Levels[a] < kFp4Levels[b]; });
        return codes;
    }();
    for (unsigned c : ascending) {
        const double distance = std::fabs(static_cast<double>(y) - kFp4Levels[c]);
        if (distance <= best_distance) {
            best = c;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace

Fp4Group fp4_quantise(const std::vector<float>& x) {
    Fp4Group q;
    q.scale = mul(max(abs_max(x), kFloor), 0.16666667f);
    const float r = rcp(q.scale);
    for (float v : x) {
        float y = mul(v, r);
        y = min(max(y, -6.0f), 6.0f);
        const unsigned code = nearest_fp4_code(y);
        q.codes.push_back(code);
        q.levels.push_back(kFp4Levels[code]);
    }
    return q;
}

Int2Group int2_quantise(const std::vector<float>& e) {
    Int2Group q;
    q.scale = max(abs_max(e), kFloor);
    const float r = rcp(q.scale);
    for (float v : e) {
        const float z = mul(v, r);
        unsigned code = 3;
        if (!std::isnan(z)) {
            code = 0;
            for (float threshold : {-0.6667f, 0.0f, 0.6667f}) code += threshold <= z ? 1 : 0;
        }
        q.codes.push_back(code);
    }
    return q;
}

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

float bias_correction(float beta, int step) { return 1.0f - std::pow(beta, static_cast<float>(step)); }

namespace {

int group_begin(int g) { return 16 * g; }
int group_end(const State& s, int g) { return std::min(s.n, 16 * g + 16); }

void set_fp4(const Fp4Group& q, int g, int begin, std::vector<unsigned>& codes, std::vector<float>& scales) {
    scales[g] = q.scale;
    for (size_t k = 0; k < q.codes.size(); ++k) codes[begin + k] = q.codes[k];
}

}  // namespace

// The largest FP16 value of x's sign where x would round to an infinite FP16 value.
float saturate_to_half_range(float x) { return std::fabs(x) >= 65520.0f ? std::copysign(65504.0f, x) : x; }

void init(State& s, const float* weights) {
    for (int g = 0; g < s.groups; ++g) {
        std::vector<float> residual;
        for (int i = group_begin(g); i < group_end(s, g); ++i) {
            const float x = saturate_to_half_range(ftz(weights[i]));
            s.w_fp16[i] = to_half(x);
            residual.push_back(sub(x, from_half(s.w_fp16[i])));
            s.comp[i] = 0.0f;
        }
        set_fp4(fp4_quantise(residual), g, group_begin(g), s.w_code, s.w_scale);
    }
}

void step(State& s, float* weights_out, const float* grad, const Hyper& h, float bc1, float bc2) {
    const float floor_v = 1e-10f;
    for (int g = 0; g < s.groups; ++g) {
        const int begin = group_begin(g);
        const int end = group_end(s, g);
        std::vector<float> w_residual, w_half, m_next, v_next;
        for (int i = begin; i < end; ++i) {
            float w = fma(s.w_scale[g], kFp4Levels[s.w_code[i]], from_half(s.w_fp16[i]));
            const float m = fma(s.m_fp4_scale[g], kFp4Levels[s.m_fp4[i]],
                                mul(s.m_int2_scale[g], kInt2Levels[s.m_int2[i]]));
            const float v = max(0.0f, fma(s.v_fp4_scale[g], kFp4Levels[s.v_fp4[i]],
                                          mul(s.v_int2_scale[g], kInt2Levels[s.v_int2[i]])));
            float c = s.comp[i];

            struct Moments {
                float m, v;  // v before the floor
            };
            const auto moments = [&](float gr) {
                // second moment
                const float k2 = sub(1.0f, h.beta2);
                const float p = mul(gr, gr);
                const float ep = fma(gr, gr, -p);
                const float b2 = mul(p, k2);
                const float eb2 = fma(p, k2, -b2);
                const float a2 = mul(v, h.beta2);
                const float ea2 = fma(v, h.beta2, -a2);
                const float s2 = add(a2, b2);
                const float bb2 = sub(s2, a2);
                const float aa2 = sub(s2, bb2);
                const float es2 = add(sub(a2, aa2), sub(b2, bb2));
                const float vn = add(s2, add(es2, fma(ep, k2, add(ea2, eb2))));

                // first moment
                const float k1 = sub(1.0f, h.beta1);
                const float b1 = mul(gr, k1);
                const float eb1 = fma(gr, k1, -b1);
                const float a1 = mul(m, h.beta1);
                const float ea1 = fma(m, h.beta1, -a1);
                const float s1 = add(a1, b1);
                const float bb1 = sub(s1, a1);
                const float aa1 = sub(s1, bb1);
                const float es1 = add(sub(a1, aa1), sub(b1, bb1));
                return Moments{add(s1, add(es1, add(ea1, eb1))), vn};
            };

            // A gradient that is not finite, or whose new second moment is not (its
            // square overflowed), is not applied: the moments decay as for 0.
            bool bad = !std::isfinite(grad[i]);
            Moments next = moments(bad ? 0.0f : grad[i]);
            if (!std::isfinite(next.v)) {
                bad = true;
                next = moments(0.0f);
            }
            const float mn = next.m;
            const float vn = min(max(next.v, floor_v), std::numeric_limits<float>::max());

            const float v_hat = max(mul(vn, rcp(bc2)), floor_v);
            const float d = add(sqrt(v_hat), h.eps);
            const float m_hat = mul(mn, rcp(bc1));
            const float u = mul(mul(m_hat, h.lr), rcp(d));

            // Not applied either when the new weight's FP16 value would be infinite.
            const float y = sub(-u, c);
            const float t = add(w, y);
            if (!bad && std::isfinite(u) && !(std::fabs(t) >= 65520.0f)) {
                c = sub(sub(t, w), y);
                w = t;
            }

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
        for (int i = begin; i < end; ++i) weights_out[i] = fma(wq.scale, wq.levels[i - begin], w_half[i - begin]);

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
