// Launch configuration checks, the built-in indices, how blocks are spread
// over threads, the launch test controls and launches from several threads.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"

namespace {

// Each thread adds one. Relaxed order is enough because the tests read the count right after
// KV_LAUNCH returns, with no synchronize call.
__global__ void count_threads_kernel(unsigned long long* ran) { __atomic_add_fetch(ran, 1ull, __ATOMIC_RELAXED); }

struct ConfigCase {
    const char* name;
    dim3 grid, block;
    // Whether the launch should be accepted.
    bool valid;
};

// Failure messages name the case.
std::ostream& operator<<(std::ostream& os, const ConfigCase& c) { return os << c.name; }

class LaunchConfigTest : public RuntimeTest, public testing::WithParamInterface<ConfigCase> {};

TEST_P(LaunchConfigTest, IsCheckedAsTheRuntimeChecksIt) {
    const ConfigCase& c = GetParam();
    const unsigned long long launches = host_runtime_launch_count();
    unsigned long long ran = 0;
    KV_LAUNCH(count_threads_kernel, c.grid, c.block)(&ran);
    if (c.valid) {
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        // The product is widened to 64 bits first; odd_sizes gives 3 * 5 * 7 * 33 * 3 = 10395
        // threads.
        EXPECT_EQ(ran, 1ull * c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z);
        EXPECT_EQ(host_runtime_launch_count(), launches + 1);
    } else {
        // A rejected configuration runs no thread and is not counted as a launch, unlike a
        // faulting one.
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
        EXPECT_EQ(ran, 0u);
        EXPECT_EQ(host_runtime_launch_count(), launches);
    }
}

// The cases probe these limits: block x and y at most 1024, z at most 64, block product at most
// 1024, grid y and z at most 65535, grid x below 2^31, and no zero dimension.
// block_product_over_1024 has 32 * 16 * 4 = 2048 threads, while block_z_64 has only 256.
INSTANTIATE_TEST_SUITE_P(
    Geometries, LaunchConfigTest,
    testing::Values(ConfigCase{"grid_x_zero", dim3(0), dim3(32), false},
                    ConfigCase{"grid_y_zero", dim3(1, 0), dim3(32), false},
                    ConfigCase{"grid_z_zero", dim3(1, 1, 0), dim3(32), false},
                    ConfigCase{"block_x_zero", dim3(1), dim3(0), false},
                    ConfigCase{"block_z_zero", dim3(1), dim3(1, 1, 0), false},
                    ConfigCase{"block_1025_threads", dim3(1), dim3(1025), false},
                    ConfigCase{"block_y_over_1024", dim3(1), dim3(1, 1025), false},
                    ConfigCase{"block_z_over_64", dim3(1), dim3(1, 1, 65), false},
                    ConfigCase{"block_product_over_1024", dim3(1), dim3(32, 16, 4), false},
                    ConfigCase{"grid_y_over_65535", dim3(1, 65536), dim3(1), false},
                    ConfigCase{"grid_z_over_65535", dim3(1, 1, 65536), dim3(1), false},
                    ConfigCase{"grid_x_over_2_pow_31", dim3(0x80000000u), dim3(1), false},
                    ConfigCase{"block_1024_threads", dim3(2), dim3(1024), true},
                    ConfigCase{"block_y_1024", dim3(1), dim3(1, 1024), true},
                    ConfigCase{"block_z_64", dim3(1), dim3(2, 2, 64), true},
                    ConfigCase{"grid_y_65535", dim3(1, 65535), dim3(1), true},
                    ConfigCase{"odd_sizes", dim3(3, 5, 7), dim3(33, 3), true}),
    [](const auto& info) { return std::string(info.param.name); });

struct SeenBy {
    // One record per thread of the launch, filled by that thread alone.
    unsigned thread[3], block[3], block_dim[3], grid_dim[3];
    int visits;
};

__global__ void record_indices_kernel(SeenBy* seen) {
    const unsigned threads_per_block = blockDim.x * blockDim.y * blockDim.z;
    // The linear block number runs x fastest, and the thread number within the block is linearized
    // the same way. Each thread writes only its own slot, so the non-atomic visits count reaches 1
    // for a thread that ran once and 2 for one that ran twice.
    const unsigned block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
    const unsigned thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    SeenBy& s = seen[block * threads_per_block + thread];
    s = {{threadIdx.x, threadIdx.y, threadIdx.z},
         {blockIdx.x, blockIdx.y, blockIdx.z},
         {blockDim.x, blockDim.y, blockDim.z},
         {gridDim.x, gridDim.y, gridDim.z},
         s.visits + 1};
}

using LaunchTest = RuntimeTest;

TEST_F(LaunchTest, EveryThreadOfEveryBlockRunsOnceWithItsIndices) {
    const dim3 grid(5, 3, 2), block(7, 5, 3);
    std::vector<SeenBy> seen(5 * 3 * 2 * 7 * 5 * 3, SeenBy{});
    KV_LAUNCH(record_indices_kernel, grid, block)(seen.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    size_t index = 0;
    // The loop nest walks blocks and threads in the kernel's linear order, tx fastest, so index
    // visits the slots one by one.
    for (unsigned bz = 0; bz < 2; ++bz)
        for (unsigned by = 0; by < 3; ++by)
            for (unsigned bx = 0; bx < 5; ++bx)
                for (unsigned tz = 0; tz < 3; ++tz)
                    for (unsigned ty = 0; ty < 5; ++ty)
                        for (unsigned tx = 0; tx < 7; ++tx) {
                            const SeenBy& s = seen[index++];
                            ASSERT_EQ(s.visits, 1) << index;
                            EXPECT_EQ(std::vector<unsigned>(s.thread, s.thread + 3), (std::vector<unsigned>{tx, ty, tz}));
                            EXPECT_EQ(std::vector<unsigned>(s.block, s.block + 3), (std::vector<unsigned>{bx, by, bz}));
                            EXPECT_EQ(std::vector<unsigned>(s.block_dim, s.block_dim + 3),
                                      (std::vector<unsigned>{7, 5, 3}));
                            EXPECT_EQ(std::vector<unsigned>(s.grid_dim, s.grid_dim + 3),
                                      (std::vector<unsigned>{5, 3, 2}));
                        }
}

__global__ void record_os_thread_kernel(size_t* os_thread) {
    // The hash of the host thread id marks which host thread ran this GPU thread.
    os_thread[blockIdx.x * blockDim.x + threadIdx.x] = std::hash<std::thread::id>{}(std::this_thread::get_id());
}

TEST_F(LaunchTest, EachBlockRunsWholeOnOneHostThread) {
    const unsigned blocks = 256, threads = 128;
    std::vector<size_t> os_thread(blocks * threads);
    KV_LAUNCH(record_os_thread_kernel, dim3(blocks), dim3(threads))(os_thread.data());
    // Only threads within a block are compared; different blocks may run on different host
    // threads.
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned t = 1; t < threads; ++t) ASSERT_EQ(os_thread[b * threads + t], os_thread[b * threads]) << b;
}

__global__ void scale_kernel(float* data, float factor, size_t n) {
    const size_t i = blockIdx.x * blockDim.x + threadIdx.x;
    // The block has 32 threads for 3 elements, so the guard keeps the extra threads from writing
    // out of range.
    if (i < n) data[i] *= factor;
}

// The argumentless kernel has no parameter to write through, so it counts its runs in this global.
std::atomic<int> g_argumentless_runs{0};

__global__ void argumentless_kernel() { g_argumentless_runs.fetch_add(1); }

TEST_F(LaunchTest, ArgumentsAreConvertedToTheParameterTypes) {
    std::vector<float> data{1.0f, 2.0f, 3.0f};
    // The double 2.5 becomes the float factor, and the int 3 becomes the size_t n.
    KV_LAUNCH(scale_kernel, dim3(1), dim3(32))(data.data(), 2.5, 3);  // double and int arguments
    EXPECT_EQ(data, (std::vector<float>{2.5f, 5.0f, 7.5f}));
    KV_LAUNCH(argumentless_kernel, dim3(2), dim3(3))();
    // Two blocks of three threads give six runs.
    EXPECT_EQ(g_argumentless_runs.load(), 6);
}

__global__ void add_one_kernel(int* value) { *value += 1; }

TEST_F(LaunchTest, InjectedFailureRefusesExactlyTheKthLaunch) {
    const unsigned long long launches = host_runtime_launch_count();
    int value = 0;
    // Counting from this call, the second launch is refused with the given error; the launches
    // before and after it run.
    host_runtime_fail_nth_launch(2, cudaErrorInvalidValue);
    KV_LAUNCH(add_one_kernel, dim3(1), dim3(1))(&value);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    KV_LAUNCH(add_one_kernel, dim3(1), dim3(1))(&value);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    KV_LAUNCH(add_one_kernel, dim3(1), dim3(1))(&value);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // The refused launch ran nothing and is not counted, so only the first and third launches add
    // one.
    EXPECT_EQ(value, 2);
    EXPECT_EQ(host_runtime_launch_count(), launches + 2);
}

TEST_F(LaunchTest, LaunchesFromSeveralHostThreadsRunOneAtATime) {
    int value = 0;  // updated without atomics: only serialised launches count right
    std::vector<std::thread> threads;
    // Four host threads launch 200 kernels each. Overlapping launches would lose updates and leave
    // value below 800.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&value] {
            for (int i = 0; i < 200; ++i) KV_LAUNCH(add_one_kernel, dim3(1), dim3(1))(&value);
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(value, 800);
}

}  // namespace
