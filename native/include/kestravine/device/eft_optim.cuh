// Per-element steps of the compensated optimizers.
//
// A compensated quantity is a pair (value, comp) whose exact sum is the quantity:
// `value` is always the float nearest that sum (so it stays meaningful to code
// that ignores `comp`), and `comp` is what rounding left over. Each update folds
// the old comp in and renormalises, so rounding errors are carried forward
// instead of being lost step after step.
//
// An element whose gradient is not finite is skipped: its weight, moments and
// compensations stay exactly as they were. So is an element whose gradient is
// finite but overflows once its L2 term is added or, in Adam and AdamW, once it is
// squared into the second moment, where an infinity would stop the element for
// good.
//
// A compensation term never turns a result into NaN. The error of a sum or
// product that overflows is NaN (inf - inf) or infinite; such a result is kept as
// plain float arithmetic gives it, with a zero compensation.
#pragma once

#include "kestravine/device/eft_arith.cuh"
#include "kestravine/platform.cuh"

namespace kv::eft_optim {

// True when a pair that two_sum made, and every term that went into it, is
// finite: the error of a two_sum is NaN whenever its sum overflows or an addend
// is not finite, so one test of the error vouches for the value too.
__device__ __forceinline__ bool all_finite(Expansion x) { return isfinite(x.error); }

// (value, comp) + (x, x_err), renormalised: the new value is the float nearest
// the sum of all four terms. A sum that is not finite is value + x as plain float
// addition gives it, without compensation.
__device__ __forceinline__ Expansion add(float value, float comp, float x, float x_err) {
    const Expansion s = two_sum(value, x);
    const Expansion r = two_sum(s.value, s.error + (x_err + comp));
    return all_finite(r) ? r : Expansion{s.value, 0.0f};
}

// a * (value + comp) + b * (y.value + y.error), renormalised.
__device__ __forceinline__ Expansion blend(float a, float value, float comp, float b, Expansion y) {
    const Expansion ax = two_prod(a, value);
    const Expansion by = two_prod(b, y.value);
    const Expansion s = two_sum(ax.value, by.value);
    const float err = ((ax.error + by.error) + s.error) + (a * comp + b * y.error);
    return two_sum(s.value, err);
}

// The gradient with its L2 term, g + weight_decay * (w + w_comp), as an
// unevaluated sum; its error is not finite when g is not or the sum overflows.
__device__ __forceinline__ Expansion decayed_gradient(float g, float weight_decay, float w, float w_comp) {
    const Expansion d = two_prod(weight_decay, w);
    const Expansion s = two_sum(g, d.value);
    return {s.value, s.error + (d.error + weight_decay * w_comp)};
}

// A correction term that rounding can make non-finite where the value itself is
// fine (an infinite denominator, say) is dropped rather than spread.
__device__ __forceinline__ float finite_or_zero(float x) { return isfinite(x) ? x : 0.0f; }

// The square of (g.value + g.error), to first order in g.error.
__device__ __forceinline__ Expansion square(Expansion g) {
    const Expansion sq = two_prod(g.value, g.value);
    return {sq.value, sq.error + 2.0f * g.value * g.error};
}

// SGD with L2 weight decay: w <- w - lr * (g + weight_decay * w). A gradient
// that is not finite with its L2 term is not applied: false, with nothing
// changed, so the element need not be written back. A finite one whose step
// overflows takes the weight to the infinity that plain float32 SGD gives.
__device__ __forceinline__ bool sgd_element(float& w, float& w_comp, float g, float lr,
                                            float weight_decay) {
    const Expansion d = decayed_gradient(g, weight_decay, w, w_comp);
    if (!isfinite(d.error)) return false;
    const Expansion u = two_prod(-lr, d.value);
    const Expansion next = add(w, w_comp, u.value, u.error - lr * d.error);
    w = next.value;
    w_comp = next.error;
    return true;
}

// Scalars of one Adam step, the bias corrections already folded in on the host;
// the two factors that carry them come as float pairs (value + what float lost).
struct AdamScalars {
    float beta1, one_minus_beta1;
    float beta2, one_minus_beta2;
    float eps;
    float weight_decay;
    Expansion step_size;               // lr / (1 - beta1^t)
    Expansion bias_correction2_rsqrt;  // 1 / sqrt(1 - beta2^t)
};

struct AdamElement {
    float w, w_comp;
    float m, m_comp;
    float v, v_comp;
};

// The Adam step -step_size * m / (sqrt(v) * bias_correction2_rsqrt + eps) of the
// compensated moments, as value + error. Evaluated in plain float32, its rounding
// errors hardly change from one step to the next while the moments settle, and
// they would add up in the weight; here each one is recovered (the residuals of
// the square root and the quotient by fused multiply-adds) and carried along.
__device__ __forceinline__ Expansion adam_update(float m, float m_comp, float v, float v_comp,
                                                 const AdamScalars& s) {
    const float root = kv::fast_sqrt(v);
    const float root_err = root > 0.0f ? (fmaf(-root, root, v) + v_comp) * (0.5f * kv::fast_rcp(root)) : 0.0f;
    const Expansion scaled = two_prod(root, s.bias_correction2_rsqrt.value);
    const Expansion denom = two_sum(scaled.value, s.eps);
    const float denom_err = denom.error + (scaled.error + (root_err * s.bias_correction2_rsqrt.value +
                                                           root * s.bias_correction2_rsqrt.error));
    const float inv = kv::fast_rcp(denom.value);
    const float q = m * inv;
    const float q_err = finite_or_zero((fmaf(-q, denom.value, m) + (m_comp - q * denom_err)) * inv);
    const Expansion u = two_prod(-s.step_size.value, q);
    return {u.value, u.error - (s.step_size.value * q_err + s.step_size.error * q)};
}

// The moments of one Adam step for the gradient gd (value + error), as
// compensated pairs:
//   m  = beta1 * m + (1 - beta1) * gd
//   v  = beta2 * v + (1 - beta2) * gd^2
// False, with e unchanged, when the new second moment is not finite: gd is not
// finite, or its square overflows (|gd| above about 1.845e19). The gradient is
// then not applied at all; torch.optim.Adam would keep an infinite second moment
// and never move the weight again.
__device__ __forceinline__ bool adam_moments(AdamElement& e, Expansion gd, const AdamScalars& s) {
    const Expansion m = blend(s.beta1, e.m, e.m_comp, s.one_minus_beta1, gd);
    const Expansion v = blend(s.beta2, e.v, e.v_comp, s.one_minus_beta2, square(gd));
    if (!all_finite(v)) return false;
    e.m = m.value;
    e.m_comp = m.error;
    e.v = v.value;
    e.v_comp = v.error;
    return true;
}

// The weight of one Adam step from the new moments:
//   w  = w - step_size * m / (sqrt(v) * bias_correction2_rsqrt + eps)
__device__ __forceinline__ void adam_weight(AdamElement& e, const AdamScalars& s) {
    const Expansion u = adam_update(e.m, e.m_comp, e.v, e.v_comp, s);
    const Expansion w = add(e.w, e.w_comp, u.value, u.error);
    e.w = w.value;
    e.w_comp = w.error;
}

// Adam with L2 weight decay, as torch.optim.Adam computes it: the moments and the
// weight for g' = g + weight_decay * w. False, with e unchanged, when the
// gradient is not applied.
__device__ __forceinline__ bool adam_element(AdamElement& e, float g, const AdamScalars& s) {
    if (!adam_moments(e, decayed_gradient(g, s.weight_decay, e.w, e.w_comp), s)) return false;
    adam_weight(e, s);
    return true;
}

// (w, w_comp) <- decay * (w + w_comp), renormalised; decay comes as a float
// pair because 1 - lr * weight_decay is rarely a float, and the part that float
// loses is of the order of the weight's own rounding. A product that is not
// finite is decay * w as plain float multiplication gives it.
__device__ __forceinline__ void scale_weight(float& w, float& w_comp, Expansion decay) {
    const Expansion p = two_prod(decay.value, w);
    const float err = p.error + (decay.value * w_comp + decay.error * w);
    const Expansion r = two_sum(p.value, err);
    const bool finite = all_finite(r);
    w = finite ? r.value : p.value;
    w_comp = finite ? r.error : 0.0f;
}

// AdamW, decoupled weight decay as torch.optim.AdamW computes it: the weight
// first shrinks by decay = 1 - lr * weight_decay, then takes the Adam step of the
// plain gradient (s.weight_decay is not used). False, with e unchanged, when the
// gradient is not applied: the weight then does not decay either.
__device__ __forceinline__ bool adamw_element(AdamElement& e, float g, const AdamScalars& s, Expansion decay) {
    if (!adam_moments(e, Expansion{g, 0.0f}, s)) return false;
    scale_weight(e.w, e.w_comp, decay);
    adam_weight(e, s);
    return true;
}

}  // namespace kv::eft_optim
