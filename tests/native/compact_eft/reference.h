// A plain scalar model of compact EFT Adam, written independently of the
// library: one loop over groups, std::fma, explicit flush-to-zero of every
// input and result, correctly rounded reciprocal and square root, and the
// shared group quantisers. The host
// build rounds the same way, so the library must agree with it bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace ref {

// ---- the whole state, one code per element -------------------------------------------
struct State {
    explicit State(int n);
    int n;
    int groups;
    std::vector<uint16_t> w_fp16;
    std::vector<unsigned> w_code, m_fp4, m_int2, v_fp4, v_int2;
    std::vector<float> w_scale, m_fp4_scale, m_int2_scale, v_fp4_scale, v_int2_scale;
    std::vector<float> comp;
};

struct Hyper {
    float lr, beta1, beta2, eps;
};

// 1 - beta^step in single precision, the step rounded to float.
float bias_correction(float beta, int step);

void init(State& s, const float* weights);
// Adam step number t (its bias corrections by bias_correction); writes the rebuilt
// weights to `weights_out`.
void step(State& s, float* weights_out, const float* grad, const Hyper& h, int t);

}  // namespace ref
