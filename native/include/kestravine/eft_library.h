// The C interface of the EFT kernel library as native callers (tests, benchmarks) see it.
#pragma once

extern "C" {

struct compact_adam_handle;  // opaque

// The optimizer steps skip an element whose gradient is not finite, or overflows
// with its L2 term or (Adam, AdamW) once squared: none of its buffers changes. No
// compensation makes a result NaN: a weight that overflows becomes the infinity that
// plain float32 arithmetic gives, with a zero compensation.
int eft_sgd_step(float* p, float* weight_comp, const float* grad, float lr, float weight_decay, int n);
int eft_adam_step(float* p, float* weight_comp, const float* grad, float* exp_avg, float* exp_avg_sq,
                  float* exp_avg_comp, float* exp_avg_sq_comp, float lr, float beta1, float beta2,
                  float eps, float weight_decay, int step, int n);
// As eft_adam_step, with decoupled weight decay (AdamW) in place of the L2 term.
int eft_adamw_step(float* p, float* weight_comp, const float* grad, float* exp_avg, float* exp_avg_sq,
                   float* exp_avg_comp, float* exp_avg_sq_comp, float lr, float beta1, float beta2,
                   float eps, float weight_decay, int step, int n);

compact_adam_handle* compact_adam_create(int n, int use_ef);
int compact_adam_step(compact_adam_handle* handle, float* p, const float* grad, float lr, float beta1,
                      float beta2, float eps, int step);
// Reloads the weight part of the state from p (n floats), keeping the moments.
int compact_adam_load_weights(compact_adam_handle* handle, const float* p);
void compact_adam_destroy(compact_adam_handle* handle);
long long compact_adam_state_bytes(const compact_adam_handle* handle);

// The CUDA runtime's name of an error code ("cudaErrorLaunchFailure"); never null.
const char* kestravine_eft_error_name(int code);

// Compensated accumulation, sum and matrix product over float32 device memory.
// Each returns a CUDA error code; a count of zero returns 0 without launching
// or touching a pointer. Indexing is 64-bit throughout. A compensated pair
// (value, comp) means exact ~ value + comp, value the float nearest it; a
// non-finite value comes with comp = 0, so inf and NaN come out as a plain sum
// gives them. Work is queued on the default stream; nothing waits for it.
// A buffer that a call writes overlaps no other buffer of that call (buffers
// it only reads, such as a and b of the product, may overlap each other).

// dst += src over n elements, each addition's rounding error folded into comp:
// dst + comp tracks the running sum to about twice float32 precision.
int eft_accumulate(float* dst, float* comp, const float* src, int n);
// dst += scale * src likewise, the product's rounding error captured too.
int eft_accumulate_scaled(float* dst, float* comp, const float* src, float scale, int n);
// The sum of flat[0..n) as the pair (*output, *output_comp), overwritten: as
// accurate as summing in twice float32 precision and rounding (error about
// u*|s| + n*u^2*sum|x|, u = 2^-24), and the same bits on every run for the same
// n and input. n = 0 leaves both untouched.
int eft_reduce_sum(const float* flat, float* output, float* output_comp, int n);
// c = a * b, row-major a (M x K), b (K x N), c (M x N) written in full, each
// element a compensated dot product (error about u*|x.y| + K*u^2*sum|x_i*y_i|).
// K = 0 writes zeros without reading a or b; M = 0 or N = 0 launches nothing.
int eft_matmul(const float* a, const float* b, float* c, int M, int K, int N);
}
