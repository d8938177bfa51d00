// One output tile of the compensated matrix product C = A * B (row-major, no
// padding): every element a Dot2 dot product of a row of A and a column of B.
//
// A block of 32 x 8 threads computes a 32 x 32 tile of C, each thread four rows
// of one column. The K dimension is walked in 32-wide slices staged in shared
// memory, so each element of A and B is read from global memory once per tile
// that needs it rather than once per product. Edge tiles load zeros past the
// matrices' ends and stop the inner loop at K; only elements inside C are written.
#pragma once

#include <cstdint>

#include "kestravine/device/eft_sum.cuh"
#include "kestravine/platform.cuh"

namespace kv::eft_matmul {

constexpr int TILE = 32;
constexpr int BLOCK_ROWS = 8;  // blockDim.y; blockDim.x is TILE
constexpr int ROWS_PER_THREAD = TILE / BLOCK_ROWS;

struct Shape {
    int64_t m, k, n;
};

// Tile `tile` of C in row-major order of tiles, computed by the whole block.
__device__ __forceinline__ void product_tile(const float* __restrict__ a, const float* __restrict__ b,
                                             float* __restrict__ c, Shape s, int64_t tile) {
    __shared__ float a_slice[TILE][TILE];  // [row][k]: a warp reads one element, broadcast
    __shared__ float b_slice[TILE][TILE];  // [k][column]: a warp reads one row, conflict-free
    const int64_t tiles_n = (s.n + TILE - 1) / TILE;
    const int64_t row0 = tile / tiles_n * TILE, col0 = tile % tiles_n * TILE;
    const int tx = static_cast<int>(threadIdx.x), ty = static_cast<int>(threadIdx.y);

    Expansion acc[ROWS_PER_THREAD];
    for (int r = 0; r < ROWS_PER_THREAD; ++r) acc[r] = {0.0f, 0.0f};

    for (int64_t k0 = 0; k0 < s.k; k0 += TILE) {
        for (int r = 0; r < ROWS_PER_THREAD; ++r) {
            const int local = ty + r * BLOCK_ROWS;
            const int64_t row = row0 + local, ak = k0 + tx;
            a_slice[local][tx] = row < s.m && ak < s.k ? a[row * s.k + ak] : 0.0f;
            const int64_t bk = k0 + local, col = col0 + tx;
            b_slice[local][tx] = bk < s.k && col < s.n ? b[bk * s.n + col] : 0.0f;
        }
        __syncthreads();
        const int depth = s.k - k0 < TILE ? static_cast<int>(s.k - k0) : TILE;
        for (int kk = 0; kk < depth; ++kk) {
            const float bv = b_slice[kk][tx];
            for (int r = 0; r < ROWS_PER_THREAD; ++r)
                acc[r] = eft_sum::add_product(acc[r], a_slice[ty + r * BLOCK_ROWS][kk], bv);
        }
        __syncthreads();  // the slices are overwritten next
    }

    const int64_t col = col0 + tx;
    for (int r = 0; r < ROWS_PER_THREAD; ++r) {
        const int64_t row = row0 + ty + r * BLOCK_ROWS;
        if (row < s.m && col < s.n) c[row * s.n + col] = eft_sum::float_result(acc[r]);
    }
}

}  // namespace kv::eft_matmul
