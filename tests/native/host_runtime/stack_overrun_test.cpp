// A lane whose locals overrun its stack ends the process with one line naming
// the kernel and the thread; other segmentation faults end as they would
// without it.
#include <sys/mman.h>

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

__global__ void store_kernel(int* where) { *where = 1; }

// What a stray store does without the guard: AddressSanitizer's handler, when
// it is built in, reports it and exits; otherwise the default action kills.
// AddressSanitizer calls a fault up to 64 KiB above the stack pointer a stack
// overflow, and mmap may place the page right above the lane's stack.
#if defined(__SANITIZE_ADDRESS__)
bool ended_as_without_the_guard(int status) { return testing::ExitedWithCode(1)(status); }
constexpr const char* kUnguardedMessage = "AddressSanitizer: (SEGV|stack-overflow)";
#else
bool ended_as_without_the_guard(int status) { return testing::KilledBySignal(SIGSEGV)(status); }
constexpr const char* kUnguardedMessage = "^$";
#endif

class StackOverrunTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        // A fresh process for the child: the parent's worker threads do not
        // survive a fork.
        saved_style_ = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override {
        GTEST_FLAG_SET(death_test_style, saved_style_);
        RuntimeTest::TearDown();
    }

private:
    std::string saved_style_;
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

TEST_F(StackOverrunTest, LeavesOtherFaultsToTheHandlerBeforeIt) {
    EXPECT_EXIT(
        {
            // A page no one may touch that is not a lane's guard page.
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            KV_LAUNCH(store_kernel, dim3(1), dim3(1))(static_cast<int*>(page));
        },
        ended_as_without_the_guard, kUnguardedMessage);
}

}  // namespace
