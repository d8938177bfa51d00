// Error codes, their texts, the per-thread last error and the sticky fault.
#include <string>
#include <thread>

#include "runtime_fixture.h"

namespace {

struct ErrorTextCase {
    // An int rather than cudaError_t, so codes outside the enumeration, such as 12345 and -1, can
    // be listed.
    int code;
    const char* name;
    const char* description;
};

// Failure messages name the case.
std::ostream& operator<<(std::ostream& os, const ErrorTextCase& c) { return os << c.code; }

class ErrorTextTest : public testing::TestWithParam<ErrorTextCase> {};

// Both the short name and the description are checked; unknown codes share one text for both.
TEST_P(ErrorTextTest, NameAndDescriptionAreTheRuntimes) {
    const ErrorTextCase& c = GetParam();
    EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(c.code)), c.name);
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(c.code)), c.description);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorTextTest,
    testing::Values(ErrorTextCase{0, "cudaSuccess", "no error"},
                    ErrorTextCase{1, "cudaErrorInvalidValue", "invalid argument"},
                    ErrorTextCase{2, "cudaErrorMemoryAllocation", "out of memory"},
                    ErrorTextCase{3, "cudaErrorInitializationError", "initialization error"},
                    ErrorTextCase{9, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
                    ErrorTextCase{17, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
                    ErrorTextCase{21, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
                    ErrorTextCase{400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
                    ErrorTextCase{719, "cudaErrorLaunchFailure", "unspecified launch failure"},
                    ErrorTextCase{801, "cudaErrorNotSupported", "operation not supported"},
                    ErrorTextCase{12345, "unrecognized error code", "unrecognized error code"},
                    ErrorTextCase{-1, "unrecognized error code", "unrecognized error code"}),
    [](const auto& info) {
        const int code = info.param.code;
        // Test names may hold only letters, digits and underscores, so -1 is named negative.
        return code < 0 ? std::string("negative") : "code_" + std::to_string(code);
    });

// Writes 1 so each test can tell whether the kernel actually ran.
__global__ void mark_kernel(int* flag) { *flag = 1; }

using LastErrorTest = RuntimeTest;

TEST_F(LastErrorTest, GetClearsAndPeekKeeps) {
    int flag = 0;
    // A grid of zero blocks is an invalid configuration; flag staying 0 shows the kernel never
    // ran.
    KV_LAUNCH(mark_kernel, dim3(0), dim3(1))(&flag);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    // The first get cleared it.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(flag, 0);
}

TEST_F(LastErrorTest, ASuccessfulCallLeavesAPendingErrorInPlace) {
    int flag = 0;
    KV_LAUNCH(mark_kernel, dim3(0), dim3(1))(&flag);
    // This valid launch runs and succeeds but does not overwrite the earlier pending error.
    KV_LAUNCH(mark_kernel, dim3(1), dim3(1))(&flag);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

TEST_F(LastErrorTest, BelongsToTheThreadThatMadeTheCall) {
    int flag = 0;
    cudaError_t other_thread_before = static_cast<cudaError_t>(-1);
    cudaError_t other_thread_after = static_cast<cudaError_t>(-1);
    std::thread([&] {
        // A block of 2000 threads is refused as an invalid configuration on the other thread,
        // while the main thread's own last error stays success.
        KV_LAUNCH(mark_kernel, dim3(1), dim3(2000))(&flag);
        other_thread_before = cudaPeekAtLastError();
    }).join();
    EXPECT_EQ(other_thread_before, cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    KV_LAUNCH(mark_kernel, dim3(1), dim3(0))(&flag);
    // A block of zero threads fails on this thread; a fresh thread still reads success, and the
    // error stays pending here.
    std::thread([&] { other_thread_after = cudaGetLastError(); }).join();
    EXPECT_EQ(other_thread_after, cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

TEST_F(LastErrorTest, AStickyFaultIsSeenByEveryThreadAndEveryCallUntilReset) {
    int flag = 0;
    // Makes the first launch from now fail with a launch failure, which then behaves as a sticky
    // fault.
    host_runtime_fail_nth_launch(1, cudaErrorLaunchFailure);
    KV_LAUNCH(mark_kernel, dim3(1), dim3(1))(&flag);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);  // not cleared

    cudaError_t seen_elsewhere = cudaSuccess;
    std::thread([&] {
        void* elsewhere = nullptr;
        // An unrelated allocation on another thread also reports the fault.
        seen_elsewhere = cudaMalloc(&elsewhere, 16);
    }).join();
    EXPECT_EQ(seen_elsewhere, cudaErrorLaunchFailure);

    void* ptr = nullptr;
    EXPECT_EQ(cudaMalloc(&ptr, 16), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaMemset(&flag, 0, sizeof flag), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    // While the fault stands, launches do not run the kernel.
    KV_LAUNCH(mark_kernel, dim3(1), dim3(1))(&flag);
    EXPECT_EQ(flag, 0);

    // The reset clears the fault for every thread, after which launches run and synchronize
    // cleanly.
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    std::thread([&] { seen_elsewhere = cudaGetLastError(); }).join();
    EXPECT_EQ(seen_elsewhere, cudaSuccess);  // no stale copy of the fault
    KV_LAUNCH(mark_kernel, dim3(1), dim3(1))(&flag);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(LastErrorTest, MemoryAllocatedBeforeAFaultCanBeFreedAfterIt) {
    void* ptr = nullptr;
    // Allocated before the fault is armed, so this allocation succeeds.
    ASSERT_EQ(cudaMalloc(&ptr, 64), cudaSuccess);
    host_runtime_fail_nth_launch(1, cudaErrorLaunchFailure);
    int flag = 0;
    KV_LAUNCH(mark_kernel, dim3(1), dim3(1))(&flag);
    // The call reports the fault but the memory does not leak.
    EXPECT_EQ(cudaFree(ptr), cudaErrorLaunchFailure);
    // Zero live allocations shows that the free released the memory even though it returned the
    // fault.
    EXPECT_EQ(host_runtime_live_allocations(), 0u);
}

}  // namespace
