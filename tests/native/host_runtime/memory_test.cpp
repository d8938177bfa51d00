// Device memory rules, counters and injected allocation failures.
#include <cstdint>
#include <vector>

#include "runtime_fixture.h"

namespace {

using MemoryTest = RuntimeTest;

// One parameter of the size test: name labels the generated test and its failure messages, and
// size is the byte count requested.
struct AllocationCase {
    const char* name;
    size_t size;
};

// Failure messages name the case.
std::ostream& operator<<(std::ostream& os, const AllocationCase& c) { return os << c.name; }

class AllocationSizeTest : public RuntimeTest, public testing::WithParamInterface<AllocationCase> {};

// Counters are checked as differences from their values before the call, and the byte counter must
// rise by exactly the requested size, not a rounded one. The sizes straddle the 256-byte
// alignment, so a counter that rounded the 1000-byte case up to 1024 would fail.
TEST_P(AllocationSizeTest, IsAlignedCountedAndWritableToItsEnd) {
    const size_t size = GetParam().size;
    const size_t bytes_before = host_runtime_bytes_allocated();
    const size_t live_before = host_runtime_live_allocations();

    unsigned char* ptr = nullptr;
    ASSERT_EQ(cudaMalloc(&ptr, size), cudaSuccess);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ptr) % 256, 0u);
    EXPECT_EQ(host_runtime_bytes_allocated(), bytes_before + size);
    EXPECT_EQ(host_runtime_live_allocations(), live_before + 1);
    // Filling the whole range and then reading its last byte straight through the returned pointer
    // shows that the full request is usable from this code.
    ASSERT_EQ(cudaMemset(ptr, 0xab, size), cudaSuccess);
    EXPECT_EQ(ptr[size - 1], 0xab);

    ASSERT_EQ(cudaFree(ptr), cudaSuccess);
    EXPECT_EQ(host_runtime_bytes_allocated(), bytes_before);
    EXPECT_EQ(host_runtime_live_allocations(), live_before);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AllocationSizeTest,
                         testing::Values(AllocationCase{"one_byte", 1}, AllocationCase{"odd", 3},
                                         AllocationCase{"just_under_alignment", 255},
                                         AllocationCase{"alignment", 256}, AllocationCase{"not_a_multiple", 1000},
                                         AllocationCase{"one_mebibyte", size_t{1} << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// The output starts as a non-null marker so the test sees cudaMalloc overwrite it with null; that
// null then passes through a zero-length memset and a free without error.
TEST_F(MemoryTest, ZeroBytesSucceedWithNullAndAllocateNothing) {
    void* ptr = reinterpret_cast<void*>(0x1);
    ASSERT_EQ(cudaMalloc(&ptr, 0), cudaSuccess);
    EXPECT_EQ(ptr, nullptr);
    EXPECT_EQ(host_runtime_live_allocations(), 0u);
    EXPECT_EQ(cudaMemset(ptr, 0, 0), cudaSuccess);
    EXPECT_EQ(cudaFree(ptr), cudaSuccess);
}

TEST_F(MemoryTest, FreeingNullIsANoOp) {
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// A refused request leaves the caller's pointer as it was and records the error once: the first
// cudaGetLastError returns it and clears it, so the second sees success.
TEST_F(MemoryTest, HugeRequestFailsWithOutOfMemory) {
    void* ptr = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cudaMalloc(&ptr, SIZE_MAX - 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(ptr, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(host_runtime_live_allocations(), 0u);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(MemoryTest, MallocWithoutAResultPointerIsInvalid) {
    EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 16), cudaErrorInvalidValue);
}

// A stack address and an already-freed block are both refused with cudaErrorInvalidValue, and the
// second free leaves the live-allocation count at zero.
TEST_F(MemoryTest, FreeingWhatWasNotAllocatedIsInvalidAndHarmless) {
    int on_stack = 0;
    EXPECT_EQ(cudaFree(&on_stack), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

    void* ptr = nullptr;
    ASSERT_EQ(cudaMalloc(&ptr, 64), cudaSuccess);
    ASSERT_EQ(cudaFree(ptr), cudaSuccess);
    EXPECT_EQ(cudaFree(ptr), cudaErrorInvalidValue);  // freed twice
    EXPECT_EQ(host_runtime_live_allocations(), 0u);
}

// Arming with 3 fails only the third call. The zero-byte request in second place counts toward
// that but allocates nothing, so two blocks stay live. Freeing all four works because freeing the
// null slots is a no-op.
TEST_F(MemoryTest, InjectedFailureHitsExactlyTheKthCall) {
    host_runtime_fail_nth_malloc(3);
    void* ptrs[4] = {};
    EXPECT_EQ(cudaMalloc(&ptrs[0], 8), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&ptrs[1], 0), cudaSuccess);  // zero-byte requests count
    EXPECT_EQ(cudaMalloc(&ptrs[2], 8), cudaErrorMemoryAllocation);
    EXPECT_EQ(ptrs[2], nullptr);
    EXPECT_EQ(cudaMalloc(&ptrs[3], 8), cudaSuccess);  // fires once
    EXPECT_EQ(host_runtime_live_allocations(), 2u);
    for (void* ptr : ptrs) EXPECT_EQ(cudaFree(ptr), cudaSuccess);
}

TEST_F(MemoryTest, ZeroDisarmsAnInjectedFailure) {
    host_runtime_fail_nth_malloc(1);
    host_runtime_fail_nth_malloc(0);
    void* ptr = nullptr;
    EXPECT_EQ(cudaMalloc(&ptr, 8), cudaSuccess);
    EXPECT_EQ(cudaFree(ptr), cudaSuccess);
}

// Arming after one allocation makes the very next one fail, so the call count starts at arming,
// and cudaMallocAsync takes part in it.
TEST_F(MemoryTest, StreamOrderedAllocationOnTheDefaultStreamIsAnAllocation) {
    float* ptr = nullptr;
    ASSERT_EQ(cudaMallocAsync(&ptr, 64, nullptr), cudaSuccess);
    EXPECT_EQ(host_runtime_bytes_allocated(), 64u);
    host_runtime_fail_nth_malloc(1);  // counted as cudaMalloc calls are
    float* refused = nullptr;
    EXPECT_EQ(cudaMallocAsync(&refused, 64, nullptr), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaFreeAsync(ptr, nullptr), cudaSuccess);
    EXPECT_EQ(host_runtime_live_allocations(), 0u);
}

// Only streams the runtime made are accepted. The stream is checked before the null-pointer
// shortcut, so even freeing null on it fails, and the output pointer stays null.
TEST_F(MemoryTest, StreamOrderedAllocationOnAStreamNotMadeHereIsRefused) {
    const auto stream = reinterpret_cast<cudaStream_t>(0x10);
    void* ptr = nullptr;
    EXPECT_EQ(cudaMallocAsync(&ptr, 64, stream), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(ptr, nullptr);
    EXPECT_EQ(cudaFreeAsync(nullptr, stream), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(host_runtime_live_allocations(), 0u);
}

// The device-to-device step copies elements 0 and 1 onto 2 and 3, so {1,2,3,4} reads back as
// {1,2,1,2}.
TEST_F(MemoryTest, MemcpyCopiesEveryDirection) {
    const std::vector<int> source{1, 2, 3, 4};
    int* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, sizeof(int) * 4), cudaSuccess);
    std::vector<int> back(4, 0);
    EXPECT_EQ(cudaMemcpy(device, source.data(), sizeof(int) * 4, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(device + 2, device, sizeof(int) * 2, cudaMemcpyDeviceToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(back.data(), device, sizeof(int) * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, (std::vector<int>{1, 2, 1, 2}));
    EXPECT_EQ(cudaFree(device), cudaSuccess);
}

// Direction 7 is not a cudaMemcpyKind value and is refused without copying, as a still holding 1
// shows. Null pointers are refused when a byte count is given, but a zero-byte copy between nulls
// succeeds.
TEST_F(MemoryTest, MemcpyRejectsAnUnknownDirectionAndNullPointers) {
    int a = 1, b = 2;
    EXPECT_EQ(cudaMemcpy(&a, &b, sizeof a, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaMemcpy(nullptr, &b, sizeof a, cudaMemcpyHostToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemset(nullptr, 0, 4), cudaErrorInvalidValue);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyDefault), cudaSuccess);
}

}  // namespace
