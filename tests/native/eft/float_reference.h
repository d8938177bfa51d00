// Plain references of SGD and Adam: the exact mathematics in double precision,
// and the uncompensated float32 update that the compensated kernels must beat.
#pragma once

#include <cmath>
#include <vector>

namespace eft_test {

struct AdamHyper {
    float lr, beta1, beta2, eps, weight_decay;
};

// Bias-corrected step size and 1 / sqrt(1 - beta2^t) in double precision.
inline double step_size(const AdamHyper& h, int step) { return h.lr / (1.0 - std::pow(double(h.beta1), step)); }
inline double bc2_rsqrt(const AdamHyper& h, int step) {
    return 1.0 / std::sqrt(1.0 - std::pow(double(h.beta2), step));
}

struct Sgd64 {
    std::vector<double> w;
    void step(const std::vector<float>& g, float lr, float weight_decay) {
        for (size_t i = 0; i < w.size(); ++i) w[i] -= double(lr) * (double(g[i]) + double(weight_decay) * w[i]);
    }
};

struct Sgd32 {
    std::vector<float> w;
    void step(const std::vector<float>& g, float lr, float weight_decay) {
        for (size_t i = 0; i < w.size(); ++i) {
            const float d = g[i] + weight_decay * w[i];
            w[i] = w[i] - lr * d;
        }
    }
};

struct Adam64 {
    std::vector<double> w, m, v;
    explicit Adam64(const std::vector<float>& w0) : w(w0.begin(), w0.end()), m(w0.size()), v(w0.size()) {}
    void step(const std::vector<float>& g, const AdamHyper& h, int t) {
        const double b1 = h.beta1, b2 = h.beta2;
        for (size_t i = 0; i < w.size(); ++i) {
            const double gd = double(g[i]) + double(h.weight_decay) * w[i];
            m[i] = b1 * m[i] + (1.0 - b1) * gd;
            v[i] = b2 * v[i] + (1.0 - b2) * gd * gd;
            w[i] -= step_size(h, t) * m[i] / (std::sqrt(v[i]) * bc2_rsqrt(h, t) + double(h.eps));
        }
    }
};

// torch.optim.Adam on float32 tensors: every operation rounded to float.
struct Adam32 {
    std::vector<float> w, m, v;
    explicit Adam32(const std::vector<float>& w0) : w(w0), m(w0.size()), v(w0.size()) {}
    void step(const std::vector<float>& g, const AdamHyper& h, int t) {
        const float ss = float(step_size(h, t)), rs = float(bc2_rsqrt(h, t));
        const float omb1 = float(1.0 - h.beta1), omb2 = float(1.0 - h.beta2);
        for (size_t i = 0; i < w.size(); ++i) {
            const float gd = g[i] + h.weight_decay * w[i];
            m[i] = h.beta1 * m[i] + omb1 * gd;
            v[i] = h.beta2 * v[i] + omb2 * (gd * gd);
            const float denom = std::sqrt(v[i]) * rs + h.eps;
            w[i] = w[i] - ss * (m[i] / denom);
        }
    }
};

// Largest |a[i] - b[i]| over the elements, with a given as value + compensation.
inline double max_error(const std::vector<float>& value, const std::vector<float>& comp, const std::vector<double>& exact) {
    double e = 0;
    for (size_t i = 0; i < exact.size(); ++i)
        e = std::fmax(e, std::fabs(double(value[i]) + (comp.empty() ? 0.0 : double(comp[i])) - exact[i]));
    return e;
}

inline double ulp(float x) {
    const float a = std::fabs(x);
    return double(std::nextafter(a, INFINITY)) - double(a);
}

}  // namespace eft_test
