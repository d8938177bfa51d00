// Warp exchanges in lockstep, against values worked out by hand from the
// device's rules for each kind of shuffle, width and mask.
#include <string>
#include <vector>

#include "runtime_fixture.h"

namespace {

// Selects which of the four shuffles shuffle_kernel calls; it is passed to the kernel as an int.
enum ShuffleKind { kShfl, kUp, kDown, kXor };

// Lanes outside their half-warp's mask leave at once and write -1; the others
// exchange 100 + lane.
__global__ void shuffle_kernel(int kind, unsigned low_mask, unsigned high_mask, int arg, int width, int* out) {
    const int lane = threadIdx.x % warpSize;
    const unsigned mask = lane < 16 ? low_mask : high_mask;
    // A lane whose bit is clear in its half-warp's mask returns before the shuffle, so it never
    // takes part; its slot holds -1, which the test matches to a source of -1.
    if (((mask >> lane) & 1u) == 0) {
        out[threadIdx.x] = -1;
        return;
    }
    // Each lane offers 100 + lane, so every result tells which lane was read.
    const int value = 100 + lane;
    int got = 0;
    switch (kind) {
        case kShfl: got = __shfl_sync(mask, value, arg, width); break;
        case kUp: got = __shfl_up_sync(mask, value, static_cast<unsigned>(arg), width); break;
        case kDown: got = __shfl_down_sync(mask, value, static_cast<unsigned>(arg), width); break;
        case kXor: got = __shfl_xor_sync(mask, value, arg, width); break;
    }
    out[threadIdx.x] = got;
}

// low_mask applies to lanes 0 to 15 and high_mask to lanes 16 to 31; source gives the expected
// lane for each of the 32 lanes.
struct ShuffleCase {
    const char* name;
    ShuffleKind kind;
    unsigned low_mask, high_mask;
    int arg, width;
    int (*source)(int lane);  // lane read, or -1 for a lane outside the mask
};

// Failure messages name the case.
std::ostream& operator<<(std::ostream& os, const ShuffleCase& c) { return os << c.name; }

class ShuffleTest : public RuntimeTest, public testing::WithParamInterface<ShuffleCase> {};

TEST_P(ShuffleTest, EveryLaneGetsTheValueOfItsSource) {
    const ShuffleCase& c = GetParam();
    // -7 marks a slot that no lane wrote, and it matches no expected value.
    std::vector<int> out(32, -7);
    KV_LAUNCH(shuffle_kernel, dim3(1), dim3(32))(c.kind, c.low_mask, c.high_mask, c.arg, c.width, out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int lane = 0; lane < 32; ++lane) {
        const int source = c.source(lane);
        EXPECT_EQ(out[lane], source < 0 ? -1 : 100 + source) << "lane " << lane;
    }
}

constexpr unsigned kFull = 0xffffffffu;

// Expectations worked by hand. Source 10 with width 8 reads lane 2 of each 8-lane segment, so lane
// 13 gets lane 10. Source -1 with width 32 reads lane 31. Up by 3 leaves lanes 0 to 2 with their
// own values. Xor 8 with width 8 would leave the segment for lanes whose bit 3 is clear, so they
// keep their own values, while lane 11 reads lane 3.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ShuffleTest,
    testing::Values(
        ShuffleCase{"shfl_broadcast", kShfl, kFull, kFull, 5, 32, [](int) { return 5; }},
        ShuffleCase{"shfl_source_wraps_modulo_width", kShfl, kFull, kFull, 10, 8, [](int l) { return (l & ~7) + 2; }},
        ShuffleCase{"shfl_negative_source", kShfl, kFull, kFull, -1, 32, [](int) { return 31; }},
        ShuffleCase{"shfl_width16_half_warp_masks", kShfl, 0x0000ffffu, 0xffff0000u, 3, 16,
                    [](int l) { return (l & ~15) + 3; }},
        ShuffleCase{"shfl_width8_partial_masks_at_once", kShfl, 0x000000ffu, 0xffff0000u, 3, 8,
                    [](int l) { return l >= 8 && l < 16 ? -1 : (l & ~7) + 3; }},
        ShuffleCase{"up_3", kUp, kFull, kFull, 3, 32, [](int l) { return l >= 3 ? l - 3 : l; }},
        ShuffleCase{"up_2_width8_keeps_segment_start", kUp, kFull, kFull, 2, 8,
                    [](int l) { return l % 8 >= 2 ? l - 2 : l; }},
        ShuffleCase{"down_1", kDown, kFull, kFull, 1, 32, [](int l) { return l < 31 ? l + 1 : l; }},
        ShuffleCase{"down_4_width16_keeps_segment_end", kDown, 0x0000ffffu, 0xffff0000u, 4, 16,
                    [](int l) { return l % 16 < 12 ? l + 4 : l; }},
        ShuffleCase{"xor_1", kXor, kFull, kFull, 1, 32, [](int l) { return l ^ 1; }},
        ShuffleCase{"xor_8_width16_half_warp_masks", kXor, 0x0000ffffu, 0xffff0000u, 8, 16,
                    [](int l) { return l ^ 8; }},
        ShuffleCase{"xor_into_later_segment_gives_own_value", kXor, kFull, kFull, 8, 8,
                    [](int l) { return (l & 8) ? l ^ 8 : l; }},
        ShuffleCase{"xor_1_two_partial_masks", kXor, 0x0000000fu, 0x00f00000u, 1, 32,
                    [](int l) { return (l < 4 || (l >= 20 && l < 24)) ? l ^ 1 : -1; }}),
    [](const auto& info) { return std::string(info.param.name); });

__global__ void reverse_kernel(int* out) {
    const int lane = threadIdx.x % warpSize;
    // Every lane names a different source: lane 0 reads lane 31 and gets 93.
    out[threadIdx.x] = __shfl_sync(0xffffffffu, lane * 3, 31 - lane);
}

using WarpTest = RuntimeTest;

TEST_F(WarpTest, EachLaneMayNameItsOwnSource) {
    std::vector<int> out(32);
    KV_LAUNCH(reverse_kernel, dim3(1), dim3(32))(out.data());
    for (int lane = 0; lane < 32; ++lane) EXPECT_EQ(out[lane], (31 - lane) * 3);
}

__global__ void ballot_kernel(unsigned low_mask, unsigned high_mask, unsigned votes, unsigned* out) {
    const int lane = threadIdx.x % warpSize;
    const unsigned mask = lane < 16 ? low_mask : high_mask;
    // Lanes outside the mask leave without voting, so their slots keep their earlier values.
    if (((mask >> lane) & 1u) == 0) return;
    out[lane] = __ballot_sync(mask, (votes >> lane) & 1u);
}

// In the second launch the low mask holds lanes 0 to 3 and 8 to 11, so 0xaaa6 masked by 0x0f0f
// gives 0x0a06. The high half keeps only its own 16 vote bits.
TEST_F(WarpTest, BallotCollectsThePredicatesOfItsMembersOnly) {
    std::vector<unsigned> out(32, 0);
    KV_LAUNCH(ballot_kernel, dim3(1), dim3(32))(0xffffffffu, 0xffffffffu, 0x49249249u, out.data());
    for (int lane = 0; lane < 32; ++lane) EXPECT_EQ(out[lane], 0x49249249u);

    KV_LAUNCH(ballot_kernel, dim3(1), dim3(32))(0x00000f0fu, 0xffff0000u, 0x5555aaa6u, out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int lane : {0, 3, 8, 11}) EXPECT_EQ(out[lane], 0x00000a06u) << lane;
    for (int lane : {16, 31}) EXPECT_EQ(out[lane], 0x55550000u) << lane;

    KV_LAUNCH(ballot_kernel, dim3(1), dim3(32))(0x0000ffffu, 0xffff0000u, 0x5555aaa6u, out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int lane = 0; lane < 16; ++lane) EXPECT_EQ(out[lane], 0x0000aaa6u) << lane;
    for (int lane = 16; lane < 32; ++lane) EXPECT_EQ(out[lane], 0x55550000u) << lane;
}

__global__ void activemask_kernel(unsigned* out) {
    const int lane = threadIdx.x % warpSize;
    // Lanes 0, 4, 8 and so on leave early, so bits 0, 4, 8 and so on are clear in the mask of the
    // lanes present, giving 0xeeeeeeee.
    if (lane % 4 == 0) return;
    out[lane] = __activemask();
}

__global__ void whole_warp_activemask_kernel(unsigned* out) { out[threadIdx.x % warpSize] = __activemask(); }

__global__ void divergent_activemask_kernel(unsigned* out) {
    const int lane = threadIdx.x % warpSize;
    // The two halves take different branches: the lower half sees only its own 16 lanes as active,
    // and the upper half exchanges among lanes 16 to 31 alone, each lane reading lane 16's value.
    if (lane < 16)
        out[lane] = __activemask();
    else
        out[lane] = static_cast<unsigned>(__shfl_sync(0xffff0000u, lane, 16));
}

TEST_F(WarpTest, ActivemaskNamesTheLanesThatAreThere) {
    std::vector<unsigned> out(32, 0);
    KV_LAUNCH(activemask_kernel, dim3(1), dim3(32))(out.data());
    for (int lane = 1; lane < 32; lane += 4) EXPECT_EQ(out[lane], 0xeeeeeeeeu);

    KV_LAUNCH(whole_warp_activemask_kernel, dim3(1), dim3(32))(out.data());
    for (int lane = 0; lane < 32; ++lane) EXPECT_EQ(out[lane], 0xffffffffu);

    KV_LAUNCH(divergent_activemask_kernel, dim3(1), dim3(32))(out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int lane = 0; lane < 16; ++lane) EXPECT_EQ(out[lane], 0x0000ffffu);
    for (int lane = 16; lane < 32; ++lane) EXPECT_EQ(out[lane], 16u);
}

// The group maximum pattern of the project's kernels: four butterfly rounds in
// each half-warp, then one across the warp; a partial last warp takes part
// with the mask of the lanes present.
__global__ void butterfly_sum_kernel(int* half_sums, int* warp_sums) {
    // Taken before any branch, so in the partial last warp it names only the lanes that exist.
    const unsigned present = __activemask();
    const int t = static_cast<int>(threadIdx.x);
    const int lane = t % warpSize;
    const unsigned half = lane < 16 ? (present & 0x0000ffffu) : (present & 0xffff0000u);
    int sum = t;
    // XOR with 8, 4, 2 and 1 within width 16 folds all 16 values of the half-warp into every lane,
    // so each lane holds the half's total.
    for (int offset = 8; offset >= 1; offset /= 2) sum += __shfl_xor_sync(half, sum, offset, 16);
    half_sums[t] = sum;
    // A partner that is not there is replaced by the lane itself.
    const int partner = lane ^ 16;
    // In the 16-lane third warp of the 80-thread launch, no lane has a partner, so each reads
    // itself instead of an absent lane and keeps its half sum.
    const int source = ((present >> partner) & 1u) ? partner : lane;
    const int other = __shfl_sync(present, sum, source);
    warp_sums[t] = source == lane ? sum : sum + other;
}

// For t = 40 the half sum is 16*32+120 = 632 and the warp sum is 32*32+496 = 1520, the totals of
// 32..47 and 32..63. Threads 64 to 79 form a half-warp whose warp sum equals its half sum.
TEST_F(WarpTest, ButterflyRoundsRunInLockstepAcrossWarps) {
    const int threads = 80;  // two full warps and one half warp
    std::vector<int> half_sums(threads), warp_sums(threads);
    KV_LAUNCH(butterfly_sum_kernel, dim3(1), dim3(threads))(half_sums.data(), warp_sums.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int t = 0; t < threads; ++t) {
        const int first = t / 16 * 16;
        const int half_sum = 16 * first + 120;  // first + (first+1) + ... + (first+15)
        EXPECT_EQ(half_sums[t], half_sum) << t;
        const int warp_first = t / 32 * 32;
        const int warp_sum = t >= 64 ? half_sum : 32 * warp_first + 496;
        EXPECT_EQ(warp_sums[t], warp_sum) << t;
    }
}

__global__ void store_then_meet_kernel(int* scratch, int* out) {
    const int lane = threadIdx.x % warpSize;
    scratch[lane] = lane * 10;
    // The result is thrown away. The call only makes each lane wait for the others, so the
    // neighbour's slot read next has been written and no longer holds -1.
    __shfl_sync(0xffffffffu, 0, 0);  // every lane's store happens before this
    out[lane] = scratch[(lane + 1) % 32];
}

TEST_F(WarpTest, LanesMeetAtEveryWarpCall) {
    std::vector<int> scratch(32, -1), out(32, -1);
    KV_LAUNCH(store_then_meet_kernel, dim3(1), dim3(32))(scratch.data(), out.data());
    for (int lane = 0; lane < 32; ++lane) EXPECT_EQ(out[lane], (lane + 1) % 32 * 10);
}

TEST(WarpDeathTest, DeviceFacilitiesOutsideAKernelAbortWithAMessage) {
    // The threadsafe style runs each death statement in a freshly started process rather than a
    // plain fork.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(__shfl_sync(0xffffffffu, 1, 0), "host_runtime: __shfl_sync used outside a kernel");
    EXPECT_DEATH((void)threadIdx.x, "host_runtime: threadIdx, blockIdx, blockDim or gridDim used outside a kernel");
}

}  // namespace
