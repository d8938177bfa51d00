// Allocation of one zeroed device buffer of a library's state record.
#pragma once

#include <cstddef>
#include <cstdio>

#include "kestravine/platform.cuh"

namespace kv {

// Requests `bytes` for the buffer `name` and zeroes it (a failed zeroing is not
// looked at). On failure: one line "<owner>: cudaMalloc <name> (<bytes> B) failed:
// <error text>" on stderr and the slot left null. The failure is also taken off
// the runtime's pending error: the caller reports it with its null record, and
// left pending it would come back from the next step of another record as that
// step's own error.
inline bool allocate_zeroed(void** slot, const char* owner, const char* name, size_t bytes) {
    const cudaError_t err = cudaMalloc(slot, bytes);
    if (err != cudaSuccess) {
        *slot = nullptr;
        std::fprintf(stderr, "%s: cudaMalloc %s (%zu B) failed: %s\n", owner, name, bytes,
                     cudaGetErrorString(err));
        cudaGetLastError();
        return false;
    }
    cudaMemset(*slot, 0, bytes);
    return true;
}

template <class T>
inline bool allocate_zeroed(T*& field, const char* owner, const char* name, size_t bytes) {
    return allocate_zeroed(reinterpret_cast<void**>(&field), owner, name, bytes);
}

}  // namespace kv
