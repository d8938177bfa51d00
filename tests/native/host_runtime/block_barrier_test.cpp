// The block barrier and shared memory: every thread of a block is alive at
// once, shared memory is per block, and a barrier that the threads of a block
// do not all reach is a kernel fault with one diagnostic line.
#include <numeric>
#include <string>
#include <vector>

#include "runtime_fixture.h"

namespace {

constexpr unsigned kFull = 0xffffffffu;

// Linear index with x fastest, then y, then z: in an 8×4×3 block, thread (1,2,1) is (1·4 + 2)·8 +
// 1 = 49.
__device__ unsigned linear_thread() { return (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x; }
__device__ unsigned block_threads() { return blockDim.x * blockDim.y * blockDim.z; }

// Each thread reads, after the barrier, what a thread of another warp wrote.
__global__ void rotate_through_shared_kernel(int* out, int shift) {
    // Sized for 1024 threads, the largest block instantiated below, so slots[t] stays in range for
    // every shape.
    __shared__ int slots[1024];
    const unsigned t = linear_thread(), n = block_threads();
    // Thread indices stay below 1024, so b·100000 + t lets the host check both the block and the
    // thread a value came from.
    slots[t] = static_cast<int>(blockIdx.x * 100000 + t);
    __syncthreads();
    // With n = 256 and shift 37, thread 0 reads slot 37, which a thread of the second warp wrote;
    // without the barrier the read could come before the write.
    out[blockIdx.x * n + t] = slots[(t + shift) % n];
}

// A tree sum through shared memory: one barrier site met once per level.
__global__ void tree_sum_kernel(const int* in, int* out) {
    __shared__ int partial[1024];
    const unsigned t = linear_thread(), n = block_threads();
    partial[t] = in[blockIdx.x * n + t];
    __syncthreads();
    for (unsigned half = 512; half > 0; half /= 2) {
        // The t + half < n guard handles sizes that are not powers of two: with n = 33, only
        // thread 0 acts at half = 32, adding partial[32], then halves 16 down to 1 fold threads 0
        // to 31.
        if (t < half && t + half < n) partial[t] += partial[t + half];
        // Outside the if, so every thread meets it on all ten levels, 512 down to 1, even when it
        // has nothing to add.
        __syncthreads();
    }
    if (t == 0) out[blockIdx.x] = partial[0];
}

// Half of each warp exchanges values among itself before the barrier, the
// other half goes straight to it: the warp rests only when all are there.
__global__ void half_warp_exchange_then_barrier_kernel(int* out) {
    __shared__ int slots[256];
    const unsigned t = threadIdx.x;
    const int lane = static_cast<int>(t % warpSize);
    int v = static_cast<int>(t);
    // Lanes 0 to 15 swap with their xor-1 neighbour, so lane 0 gets 1 and lane 1 gets 0; the mask
    // names only those lanes, and lanes 16 to 31 skip the call.
    if (lane < 16) v = __shfl_xor_sync(0x0000ffffu, v, 1);
    slots[t] = v;
    __syncthreads();
    // Thread t reads the slot of thread 255 - t, which lies in another warp, so the check fails if
    // any warp passed the barrier before the others had stored.
    out[t] = slots[255 - t];
}

struct Shape {
    const char* name;
    dim3 grid, block;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) { return os << s.name; }

class BlockBarrierTest : public RuntimeTest, public testing::WithParamInterface<Shape> {};

TEST_P(BlockBarrierTest, SharedMemoryWrittenBeforeTheBarrierIsSeenByEveryWarpOfItsBlockOnly) {
    const Shape& s = GetParam();
    const unsigned n = s.block.x * s.block.y * s.block.z, blocks = s.grid.x;
    // Shift n - 1 makes each thread read its predecessor; in a 32-thread block, 37 wraps to 5.
    for (int shift : {1, 37, static_cast<int>(n) - 1}) {
        std::vector<int> out(size_t{blocks} * n, -1);
        KV_LAUNCH(rotate_through_shared_kernel, s.grid, s.block)(out.data(), shift);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        for (unsigned b = 0; b < blocks; ++b)
            for (unsigned t = 0; t < n; ++t)
                ASSERT_EQ(out[b * n + t], static_cast<int>(b * 100000 + (t + shift) % n))
                    << "block " << b << " thread " << t << " shift " << shift;
    }
}

TEST_P(BlockBarrierTest, BarrierInALoopOrdersEveryLevelOfATreeSum) {
    const Shape& s = GetParam();
    const unsigned n = s.block.x * s.block.y * s.block.z, blocks = s.grid.x;
    std::vector<int> in(size_t{blocks} * n), out(blocks, -1);
    std::iota(in.begin(), in.end(), 1);
    KV_LAUNCH(tree_sum_kernel, s.grid, s.block)(in.data(), out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (unsigned b = 0; b < blocks; ++b) {
        const long long first = 1 + 1LL * b * n, last = first + n - 1;
        // Block b holds the consecutive integers first..last, so its sum is the arithmetic series:
        // block 0 of a 32-thread block gives (1 + 32)·32/2 = 528.
        EXPECT_EQ(out[b], (first + last) * n / 2) << "block " << b;
    }
}

// 33 threads leave one thread alone in the second warp; 8×4×3 = 96 threads exercises linear_thread
// across z.
INSTANTIATE_TEST_SUITE_P(Shapes, BlockBarrierTest,
                         testing::Values(Shape{"one_warp", dim3(3), dim3(32)},
                                         Shape{"partial_last_warp", dim3(5), dim3(33)},
                                         Shape{"eight_warps_many_blocks", dim3(64), dim3(256)},
                                         Shape{"three_dimensional", dim3(9), dim3(8, 4, 3)},
                                         Shape{"largest_block", dim3(4), dim3(1024)}),
                         [](const auto& info) { return std::string(info.param.name); });

using BarrierTest = RuntimeTest;

TEST_F(BarrierTest, WarpRestsAtTheBarrierOnlyOnceItsExchangesAreDone) {
    std::vector<int> out(256, -1);
    KV_LAUNCH(half_warp_exchange_then_barrier_kernel, dim3(1), dim3(256))(out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int t = 0; t < 256; ++t) {
        const int writer = 255 - t;
        // The writer's lane decides: t = 0 reads thread 255, lane 31, unchanged; t = 255 reads
        // thread 0, lane 0, which holds 1 after the swap.
        EXPECT_EQ(out[t], writer % 32 < 16 ? writer ^ 1 : writer) << "thread " << t;
    }
}

// ---- faults --------------------------------------------------------------------------------

__global__ void skipped_barrier_kernel(int* out) {
    // Threads 0–63 wait here; threads 64–127 skip it and exit, so the barrier can never complete.
    if (threadIdx.x < 64) __syncthreads();
    out[threadIdx.x] = 1;
}
// __LINE__ minus three is the line holding the barrier; change the spacing between these lines and
// the expected diagnostic names the wrong line.
constexpr int kSkippedLine = __LINE__ - 3;

__global__ void two_barriers_kernel(int* out) {
    // Threads 0–39 and threads 40–63 wait at two different barriers; the fault is reported from
    // thread 0 and names thread 40 at the second one.
    if (threadIdx.x < 40) {
        __syncthreads();
    } else {
        __syncthreads();
    }
    out[threadIdx.x] = 1;
}
constexpr int kFirstOfTwoLine = __LINE__ - 6, kSecondOfTwoLine = __LINE__ - 4;

__global__ void barrier_after_exit_kernel(int* out, int n) {
    const int i = static_cast<int>(threadIdx.x);
    // Launched with n = 70 and 128 threads, so threads 70 and up return before the barrier.
    if (i >= n) return;
    __syncthreads();
    out[i] = 1;
}
constexpr int kAfterExitLine = __LINE__ - 3;

__global__ void ballot_names_resting_lane_kernel(int* out) {
    const int lane = static_cast<int>(threadIdx.x % warpSize);
    // Lanes 0–3 of each warp rest at the barrier while lanes 4–31 ask for a full-mask ballot,
    // which includes the resting lanes.
    if (lane < 4)
        __syncthreads();
    else
        out[lane] = static_cast<int>(__ballot_sync(kFull, 1));
}
constexpr int kRestingLaneLine = __LINE__ - 4;

__global__ void skipped_by_a_row_kernel(int* out) {
    // In a 32×4 block the row y = 2 skips; thread (0,2,0) is its first thread in linear order.
    if (threadIdx.y != 2) __syncthreads();
    out[threadIdx.y * blockDim.x + threadIdx.x] = 1;
}
constexpr int kRowLine = __LINE__ - 3;

std::string at(int line) { return "__syncthreads() at block_barrier_test.cpp:" + std::to_string(line); }

struct BarrierFaultCase {
    const char* name;
    // Captureless lambdas convert to this pointer, which is why the fault kernels write into the
    // global g_out.
    void (*launch)();
    std::string diagnostic;
};

std::ostream& operator<<(std::ostream& os, const BarrierFaultCase& c) { return os << c.name; }

class BarrierFaultTest : public RuntimeTest, public testing::WithParamInterface<BarrierFaultCase> {};

std::vector<int> g_out(1024);

TEST_P(BarrierFaultTest, IsStickyWithOneDiagnosticAndRecoversOnReset) {
    const BarrierFaultCase& c = GetParam();
    testing::internal::CaptureStderr();
    c.launch();
    // Exactly one diagnostic line is expected, even though many threads wait at the broken
    // barrier.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.diagnostic + "\n");
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    // The fault is sticky: reading the last error does not clear it, so synchronizing still
    // reports it.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);

    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    std::vector<int> out(256, -1);
    KV_LAUNCH(rotate_through_shared_kernel, dim3(1), dim3(256))(out.data(), 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // After the reset a kernel runs again: with shift 1, thread 255 reads slot 0, which thread 0
    // of block 0 set to 0.
    EXPECT_EQ(out[255], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Misuses, BarrierFaultTest,
    testing::Values(
        BarrierFaultCase{"barrier_in_a_branch_some_threads_skip",
                         [] { KV_LAUNCH(skipped_barrier_kernel, dim3(1), dim3(128))(g_out.data()); },
                         "host_runtime: kernel fault in skipped_barrier_kernel block (0,0,0) thread (0,0,0) lane 0: " +
                             at(kSkippedLine) + " waits for thread (64,0,0), which has exited"},
        BarrierFaultCase{"threads_at_two_different_barriers",
                         [] { KV_LAUNCH(two_barriers_kernel, dim3(1), dim3(64))(g_out.data()); },
                         "host_runtime: kernel fault in two_barriers_kernel block (0,0,0) thread (0,0,0) lane 0: " +
                             at(kFirstOfTwoLine) + " waits for thread (40,0,0), which is waiting in " +
                             at(kSecondOfTwoLine)},
        BarrierFaultCase{"barrier_after_some_threads_exited",
                         [] { KV_LAUNCH(barrier_after_exit_kernel, dim3(1), dim3(128))(g_out.data(), 70); },
                         "host_runtime: kernel fault in barrier_after_exit_kernel block (0,0,0) thread (0,0,0) lane 0: " +
                             at(kAfterExitLine) + " waits for thread (70,0,0), which has exited"},
        BarrierFaultCase{"warp_call_names_a_lane_at_the_barrier",
                         [] { KV_LAUNCH(ballot_names_resting_lane_kernel, dim3(1), dim3(64))(g_out.data()); },
                         "host_runtime: kernel fault in ballot_names_resting_lane_kernel block (0,0,0) thread (4,0,0) "
                         "lane 4: __ballot_sync(mask=0xffffffff) names lane 0, which is waiting in " +
                             at(kRestingLaneLine)},
        BarrierFaultCase{"row_of_a_two_dimensional_block_skips",
                         [] { KV_LAUNCH(skipped_by_a_row_kernel, dim3(1), dim3(32, 4))(g_out.data()); },
                         "host_runtime: kernel fault in skipped_by_a_row_kernel block (0,0,0) thread (0,0,0) lane 0: " +
                             at(kRowLine) + " waits for thread (0,2,0), which has exited"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CountsDestruction {
    int* counter;
    // Atomic add, because threads of the block may be destroyed concurrently; relaxed order
    // suffices since only the final total is read.
    ~CountsDestruction() { __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED); }
};

__global__ void unwinding_at_barrier_kernel(int* destroyed, int* finished) {
    CountsDestruction guard{destroyed};
    if (threadIdx.x < 64) __syncthreads();
    // Thread 0 is among the 64 unwound from the barrier, so it never gets here and finished stays
    // 0.
    if (threadIdx.x == 0) *finished = 1;
}

TEST_F(BarrierTest, FaultUnwindsEveryThreadWaitingAtTheBarrier) {
    int destroyed = 0, finished = 0;
    testing::internal::CaptureStderr();
    KV_LAUNCH(unwinding_at_barrier_kernel, dim3(1), dim3(128))(&destroyed, &finished);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(destroyed, 128);  // 64 ended on their own, 64 unwound from the barrier
}

}  // namespace
