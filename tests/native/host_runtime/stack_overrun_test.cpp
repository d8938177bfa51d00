// A lane whose locals overrun its stack ends the process with one line naming
// the kernel and the thread; other segmentation faults stay what they were.
#include <csignal>
#include <string>

#include "runtime_fixture.h"

namespace {

// Far more than a lane's stack, in any build.
constexpr int kDeepLocalBytes = 8 << 20;

__device__ __attribute__((noinline)) int use_deep_locals(int seed) {
    volatile char locals[kDeepLocalBytes];
    locals[0] = static_cast<char>(seed);
    locals[kDeepLocalBytes - 1] = static_cast<char>(seed);
    return locals[0] + locals[kDeepLocalBytes - 1];
}

__global__ void deep_locals_kernel(int* out) {
    const int thread = threadIdx.y * blockDim.x + threadIdx.x;
    out[thread] = threadIdx.x == 3 && threadIdx.y == 1 ? use_deep_locals(thread) : thread;
}

__global__ void null_store_kernel(int* volatile* where) { **where = 1; }

class StackOverrunTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        // A fresh process for the child: the parent's worker threads do not
        // survive a fork.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(StackOverrunTest, NamesTheKernelAndTheThreadInOneLine) {
    EXPECT_EXIT(
        {
            int out[8] = {};
            KV_LAUNCH(deep_locals_kernel, dim3(1), dim3(4, 2))(out);
        },
        testing::KilledBySignal(SIGABRT),
        "^host_runtime: kernel deep_locals_kernel: thread \\(3,1,0\\) of block \\(0,0,0\\) overran its [0-9]+ KiB "
        "stack\n$");
}

TEST_F(StackOverrunTest, LeavesOtherFaultsToTheDefaultAction) {
    EXPECT_EXIT(
        {
            int* volatile null = nullptr;
            KV_LAUNCH(null_store_kernel, dim3(1), dim3(1))(&null);
        },
        testing::KilledBySignal(SIGSEGV), "^$");
}

}  // namespace
