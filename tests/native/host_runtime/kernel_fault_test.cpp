// Misused warp calls and exceptions are kernel faults: a sticky launch failure
// and one diagnostic line, never a silent value; the device recovers on reset.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime_fixture.h"

namespace {

constexpr unsigned kFull = 0xffffffffu;

__global__ void mask_without_self_kernel(int* out) {
    const int lane = threadIdx.x % warpSize;
    // 0xffffffdf is the full mask with bit 5 (0x20) cleared. Only lane 5 calls with a mask that
    // leaves itself out, and the case expects lane 5 to be the one reported.
    const unsigned mask = lane == 5 ? 0xffffffdfu : kFull;
    out[lane] = __shfl_sync(mask, lane, 0);
}

__global__ void odd_tail_kernel(const float* in, float* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    // Threads past n return before the exchange, so in a partial last warp the full mask and some
    // xor partners name exited lanes. With n = 37 over two blocks of 32, block 1 keeps lanes 0 to
    // 4, and lane 4 reads lane 5.
    if (i >= n) return;
    float v = in[i];
    v = fmaxf(v, __shfl_xor_sync(kFull, v, 1));
    out[i] = v;
}

__global__ void read_outside_mask_kernel(int* out) {
    const int lane = threadIdx.x % warpSize;
    // Lanes 0 to 15 xor by 16 and so read lanes 16 to 31, which are outside their own mask. Lanes
    // 16 to 31 xor by 1 and stay within theirs, so lane 0 is the one the case expects to report.
    const unsigned mask = lane < 16 ? 0x0000ffffu : 0xffff0000u;
    out[lane] = __shfl_xor_sync(mask, lane, lane < 16 ? 16 : 1);
}

__global__ void mismatched_masks_kernel(int* out) {
    const int lane = threadIdx.x % warpSize;
    // Lanes 0 to 15 call with the low half and lanes 16 to 31 with the full mask. The full mask
    // therefore names lanes waiting in a call with a different mask, and lane 16 is the one
    // reported.
    const unsigned mask = lane < 16 ? 0x0000ffffu : kFull;
    out[lane] = __shfl_sync(mask, lane, 0);
}

__global__ void names_exited_lane_kernel(unsigned* out) {
    const int lane = threadIdx.x % warpSize;
    // Lane 7 leaves before the ballot, whose full mask still names it.
    if (lane == 7) return;
    out[lane] = __ballot_sync(kFull, 1);
}

__global__ void different_calls_kernel(unsigned* out) {
    const int lane = threadIdx.x % warpSize;
    // Even lanes sit in __ballot_sync and odd lanes in __shfl_sync with the same mask. The case
    // expects this to be a fault, reported by lane 0 naming lane 1.
    if (lane % 2 == 0)
        out[lane] = __ballot_sync(kFull, 1);
    else
        out[lane] = static_cast<unsigned>(__shfl_sync(kFull, lane, lane));
}

// Launched with 48 threads, the second warp holds only threads 32 to 47 as lanes 0 to 15. The full
// mask then names lanes 16 to 31, which the block does not have.
__global__ void full_mask_in_partial_warp_kernel(unsigned* out) { out[threadIdx.x] = __ballot_sync(kFull, 1); }

__global__ void bad_width_kernel(int* out) {
    const int lane = threadIdx.x % warpSize;
    // Width 12 is not a power of two, so the call faults even though its mask and source lane are
    // valid.
    out[lane] = __shfl_sync(kFull, lane, 0, 12);
}

__global__ void throwing_kernel(int* out) {
    // Only one thread of the 2 by 2 grid of 16 by 2 blocks throws. Its lane is its linear index in
    // the block, 1 * 16 + 3 = 19, which is what the diagnostic reports.
    if (blockIdx.x == 1 && blockIdx.y == 1 && threadIdx.x == 3 && threadIdx.y == 1) throw std::runtime_error("boom");
    out[threadIdx.y * blockDim.x + threadIdx.x] = __shfl_sync(kFull, 1, 0);
}

__global__ void healthy_kernel(int* out) {
    const int lane = threadIdx.x % warpSize;
    // Each lane reads its mirror lane 31 - lane, so lane 4 gets 27, the value the recovery check
    // expects.
    out[lane] = __shfl_sync(kFull, lane, 31 - lane);
}

// launch is a plain function pointer, so the cases use captureless lambdas and reach their buffers
// through globals. diagnostic is the expected stderr text without its trailing newline.
struct FaultCase {
    const char* name;
    void (*launch)();
    const char* diagnostic;
};

// Failure messages name the case.
std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

class KernelFaultTest : public RuntimeTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(KernelFaultTest, IsStickyWithOneDiagnosticAndRecoversOnReset) {
    const FaultCase& c = GetParam();
    // Taken before the launch, so the count can show that a faulting launch is still accepted and
    // counted once.
    const unsigned long long launches = host_runtime_launch_count();
    testing::internal::CaptureStderr();
    c.launch();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.diagnostic) + "\n");
    EXPECT_EQ(host_runtime_launch_count(), launches + 1);  // accepted, then faulted

    // The second read still returns the failure, so reading does not clear it, and synchronizing
    // reports it as well.
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);

    // The reset is expected to clear the sticky failure; the healthy kernel afterwards shows the
    // device runs kernels again.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    std::vector<int> out(32);
    KV_LAUNCH(healthy_kernel, dim3(1), dim3(32))(out.data());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out[4], 27);
}

// These are globals because captureless lambdas cannot take locals. The 1024 entries cover every
// index the cases write, the largest being thread 47 of the 48-thread block, and g_in gives
// odd_tail_kernel finite inputs.
std::vector<int> g_out(1024);
std::vector<float> g_in(1024, 1.0f), g_fout(1024);

INSTANTIATE_TEST_SUITE_P(
    Misuses, KernelFaultTest,
    testing::Values(
        FaultCase{"mask_without_self",
                  [] { KV_LAUNCH(mask_without_self_kernel, dim3(1), dim3(32))(g_out.data()); },
                  "host_runtime: kernel fault in mask_without_self_kernel block (0,0,0) thread (5,0,0) lane 5: "
                  "__shfl_sync(mask=0xffffffdf) leaves out the calling lane"},
        FaultCase{"read_of_exited_lane",
                  [] { KV_LAUNCH(odd_tail_kernel, dim3(2), dim3(32))(g_in.data(), g_fout.data(), 37); },
                  "host_runtime: kernel fault in odd_tail_kernel block (1,0,0) thread (4,0,0) lane 4: "
                  "__shfl_xor_sync(mask=0xffffffff) reads lane 5, which has exited"},
        FaultCase{"read_outside_mask",
                  [] { KV_LAUNCH(read_outside_mask_kernel, dim3(1), dim3(32))(g_out.data()); },
                  "host_runtime: kernel fault in read_outside_mask_kernel block (0,0,0) thread (0,0,0) lane 0: "
                  "__shfl_xor_sync(mask=0x0000ffff) reads lane 16, which is not in the mask"},
        FaultCase{"mismatched_masks",
                  [] { KV_LAUNCH(mismatched_masks_kernel, dim3(1), dim3(32))(g_out.data()); },
                  "host_runtime: kernel fault in mismatched_masks_kernel block (0,0,0) thread (16,0,0) lane 16: "
                  "__shfl_sync(mask=0xffffffff) names lane 0, which is waiting in __shfl_sync(mask=0x0000ffff)"},
        FaultCase{"mask_names_exited_lane",
                  [] {
                      // int and unsigned have the same size, so the int buffer also serves kernels
                      // that store unsigned ballots.
                      KV_LAUNCH(names_exited_lane_kernel, dim3(1), dim3(32))(reinterpret_cast<unsigned*>(g_out.data()));
                  },
                  "host_runtime: kernel fault in names_exited_lane_kernel block (0,0,0) thread (0,0,0) lane 0: "
                  "__ballot_sync(mask=0xffffffff) names lane 7, which has exited"},
        FaultCase{"different_calls_same_mask",
                  [] {
                      KV_LAUNCH(different_calls_kernel, dim3(1), dim3(32))(reinterpret_cast<unsigned*>(g_out.data()));
                  },
                  "host_runtime: kernel fault in different_calls_kernel block (0,0,0) thread (0,0,0) lane 0: "
                  "__ballot_sync(mask=0xffffffff) names lane 1, which is waiting in __shfl_sync(mask=0xffffffff)"},
        FaultCase{"mask_names_lane_past_block_end",
                  [] {
                      // 48 threads give one full warp and a partial warp of 16 lanes.
                      KV_LAUNCH(full_mask_in_partial_warp_kernel, dim3(1), dim3(48))(
                          reinterpret_cast<unsigned*>(g_out.data()));
                  },
                  "host_runtime: kernel fault in full_mask_in_partial_warp_kernel block (0,0,0) thread (32,0,0) "
                  "lane 0: __ballot_sync(mask=0xffffffff) names lane 16, which does not exist in this block"},
        FaultCase{"width_not_a_power_of_two",
                  [] { KV_LAUNCH(bad_width_kernel, dim3(1), dim3(32))(g_out.data()); },
                  "host_runtime: kernel fault in bad_width_kernel block (0,0,0) thread (0,0,0) lane 0: "
                  "__shfl_sync(mask=0xffffffff) has width 12, not a power of two from 1 to 32"},
        FaultCase{"exception", [] { KV_LAUNCH(throwing_kernel, dim3(2, 2), dim3(16, 2))(g_out.data()); },
                  "host_runtime: kernel fault in throwing_kernel block (1,1,0) thread (3,1,0) lane 19: "
                  "threw an exception: boom"}),
    [](const auto& info) { return std::string(info.param.name); });

using FaultTest = RuntimeTest;

// Counts lane stacks torn down, whether a lane returns normally or is unwound by the fault. The
// atomic add keeps concurrent destructors from losing counts.
struct CountsDestruction {
    int* counter;
    ~CountsDestruction() { __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED); }
};

__global__ void unwinding_kernel(int* destroyed, int* finished) {
    CountsDestruction guard{destroyed};
    const int lane = threadIdx.x % warpSize;
    // Every lane is still present here, so this exchange succeeds and the fault comes only at the
    // ballot.
    __shfl_sync(kFull, 0, 0);
    // Lane 9 returns normally, which runs its guard's destructor before the rest of its warp
    // faults.
    if (lane == 9) return;
    __ballot_sync(kFull, 1);  // names lane 9, which has exited
    *finished = 1;
}

TEST_F(FaultTest, AbandonsTheWarpByUnwindingItsLanesAndRunsNothingMore) {
    int destroyed = 0, finished = 0;
    testing::internal::CaptureStderr();
    KV_LAUNCH(unwinding_kernel, dim3(4), dim3(64))(&destroyed, &finished);
    // The diagnostic is read only to end the capture; the other tests check its text.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    // No lane reaches the store, since every warp's ballot names the exited lane 9.
    EXPECT_EQ(finished, 0);
    // 32 lanes of the first warp to fault; warps of blocks that were already
    // running on other workers may fault too, each ending all its 32 lanes.
    EXPECT_GT(destroyed, 0);
    // A faulting warp ends all its lanes, lane 9 having already returned, so the count grows by
    // whole warps of 32.
    EXPECT_EQ(destroyed % 32, 0);
    // The bound allows at most four faulting warps, although the four blocks of 64 threads hold
    // eight.
    EXPECT_LE(destroyed, 32 * 4);
}

TEST_F(FaultTest, ManyFaultingBlocksGiveOneDiagnostic) {
    std::vector<unsigned> out(32);
    testing::internal::CaptureStderr();
    // All 64 blocks fault the same way, yet only one diagnostic line is expected. Every block
    // writes out[lane], so 32 entries are enough.
    KV_LAUNCH(names_exited_lane_kernel, dim3(64), dim3(32))(out.data());
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    // rfind from position 0 is a prefix test, which leaves open which block faulted first.
    EXPECT_EQ(diagnostics.rfind("host_runtime: kernel fault in names_exited_lane_kernel block (", 0), 0u);
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
}

// The correct form: the mask names exactly the lanes present, and a lane whose
// partner is absent reads itself.
__global__ void pair_max_kernel(const float* in, float* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    const int lane = threadIdx.x % warpSize;
    // i - lane is the global index of the warp's lane 0, so present_count is how many of its lanes
    // have i < n. With n = 37 the second warp gets 5, giving the mask 0x1f. This is computed
    // before the early return, and the mask still leaves exited lanes out.
    const int present_count = n - (i - lane);
    // A whole warp takes the full mask, and the shift is done only for counts below 32, where it
    // is defined.
    const unsigned present = present_count >= 32 ? kFull : (1u << present_count) - 1u;
    if (i >= n) return;
    const int partner = lane ^ 1;
    // With n = 37, lane 4's partner 5 is outside the mask, so lane 4 reads itself and keeps its
    // own value.
    const int source = ((present >> partner) & 1u) ? partner : lane;
    out[i] = fmaxf(in[i], __shfl_sync(present, in[i], source));
}

TEST_F(FaultTest, PairExchangeFaultsUnguardedAndRunsCleanGuardedForEveryLength) {
    // Lengths 1 to 70 cover partial last warps of both parities and the whole-warp lengths 32 and
    // 64.
    for (int n = 1; n <= 70; ++n) {
        SCOPED_TRACE("n = " + std::to_string(n));
        std::vector<float> in(static_cast<size_t>(n)), out(static_cast<size_t>(n), -1.0f);
        for (int i = 0; i < n; ++i) in[i] = static_cast<float>((i * 7) % 11);
        // There is one 32-thread block per warp, and the division rounds up so the partial last
        // warp runs.
        const dim3 grid((n + 31) / 32), block(32);

        KV_LAUNCH(pair_max_kernel, grid, block)(in.data(), out.data(), n);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        for (int i = 0; i < n; ++i) {
            // This follows the kernel's rule: an index whose partner is at or past n pairs with
            // itself.
            const int partner = (i ^ 1) < n ? (i ^ 1) : i;
            EXPECT_EQ(out[i], std::fmax(in[i], in[partner])) << "i = " << i;
        }

        testing::internal::CaptureStderr();
        KV_LAUNCH(odd_tail_kernel, grid, block)(in.data(), out.data(), n);
        const std::string diagnostic = testing::internal::GetCapturedStderr();
        // With whole warps no lane exits early, so the unguarded kernel runs clean and there is
        // nothing to reset.
        if (n % 32 == 0) {
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(diagnostic, "");
            continue;
        }
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        // For odd n the last present lane is even; for example n = 37 gives lane 4, which reads
        // the exited lane 5. For even n every present partner is present; for example n = 36 uses
        // lanes 0 to 3, so the fault is the full mask naming exited lane 4, reported by lane 0.
        // The faulting block is the last one, (n - 1) / 32.
        const int last_lane = (n - 1) % 32;
        const std::string problem = n % 2 ? "reads lane " + std::to_string(last_lane + 1) + ", which has exited"
                                          : "names lane " + std::to_string(n % 32) + ", which has exited";
        const int reporter = n % 2 ? last_lane : 0;
        EXPECT_EQ(diagnostic, "host_runtime: kernel fault in odd_tail_kernel block (" + std::to_string((n - 1) / 32) +
                                  ",0,0) thread (" + std::to_string(reporter) + ",0,0) lane " +
                                  std::to_string(reporter) + ": __shfl_xor_sync(mask=0xffffffff) " + problem + "\n");
        // The reset clears the sticky failure so the next length's guarded launch can succeed.
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    }
}

// Every lane there and every mask holding its caller, yet lane 0's mask names
// lane 1, which waits with a mask of its own.
__global__ void overlapping_masks_kernel(int* out) {
    const int lane = threadIdx.x % warpSize;
    // 0x3 names lanes 0 and 1, 0x2 names lane 1 alone, and 0xfffffffc names lanes 2 to 31. Each
    // mask holds its caller, but lane 0's mask reaches lane 1, which waits with a different mask.
    const unsigned mask = lane == 0 ? 0x00000003u : lane == 1 ? 0x00000002u : 0xfffffffcu;
    out[lane] = __shfl_sync(mask, lane, lane);
}

TEST_F(FaultTest, OverlappingMasksOfAWholeWarpAreAFault) {
    std::vector<int> out(32);
    testing::internal::CaptureStderr();
    KV_LAUNCH(overlapping_masks_kernel, dim3(1), dim3(32))(out.data());
    // Lane 0 is the reported caller, naming lane 1 and the mask lane 1 waits with.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "host_runtime: kernel fault in overlapping_masks_kernel block (0,0,0) thread (0,0,0) lane 0: "
              "__shfl_sync(mask=0x00000003) names lane 1, which is waiting in __shfl_sync(mask=0x00000002)\n");
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
}

}  // namespace
