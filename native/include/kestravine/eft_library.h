// The C interface of the EFT kernel library as native callers (tests, benchmarks) see it.
#pragma once

extern "C" {

struct compact_adam_handle;  // opaque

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
void compact_adam_destroy(compact_adam_handle* handle);
long long compact_adam_state_bytes(const compact_adam_handle* handle);

// The CUDA runtime's name of an error code ("cudaErrorLaunchFailure"); never null.
const char* kestravine_eft_error_name(int code);
}
