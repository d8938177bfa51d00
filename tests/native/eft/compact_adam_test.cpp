// Compact Adam of the EFT kernel library (host build): the state's size and
// allocation, bit-exact agreement with a plain emulation, and what error
// feedback buys against exact Adam.
#include <gtest/gtest.h>
#include <host_runtime/cuda_host.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compact_adam_reference.h"
#include "kestravine/compact_state_buffers.h"
#include "kestravine/device/compact_adam.cuh"
#include "kestravine/eft_library.h"
#include "float_reference.h"
#include "support/float_bits.h"
#include "support/outweighing_gradient.h"
#include "support/random_fills.h"

namespace {

struct HandleDeleter {
    void operator()(compact_adam_handle* h) const { compact_adam_destroy(h); }
};
using Handle = std::unique_ptr<compact_adam_handle, HandleDeleter>;

using kv_test::bits_of;

// ---- the state's buffers -------------------------------------------------------------------

// The state's buffers in allocation order: the compact state's eleven, then the
// error-feedback codes when the state carries them.
std::vector<std::string> buffer_names(bool ef) {
    std::vector<std::string> names;
    kv::compact_adam::Buffers b{};
    kv::compact_state::each_buffer(b, [&](const char* name, const void*, kv::compact_state::Layout) {
        names.push_back(name);
        return true;
    });
    if (ef) names.push_back("ef_data");
    return names;
}

struct BytesCase {
    int n;
    bool ef;
    long long bytes;
    friend void PrintTo(const BytesCase& c, std::ostream* os) { *os << "n" << c.n << (c.ef ? "_ef" : "_no_ef"); }
};

class StateBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(StateBytes, TheStateTakesExactlyItsBuffers) {
    const BytesCase& c = GetParam();
    const size_t bytes0 = host_runtime_bytes_allocated(), live0 = host_runtime_live_allocations();
    {
        Handle h(compact_adam_create(c.n, c.ef));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(compact_adam_state_bytes(h.get()), c.bytes);
        EXPECT_EQ(host_runtime_bytes_allocated() - bytes0, size_t(c.bytes));
        EXPECT_EQ(host_runtime_live_allocations() - live0, c.n == 0 ? 0u : buffer_names(c.ef).size());
    }
    EXPECT_EQ(host_runtime_bytes_allocated(), bytes0);
    EXPECT_EQ(host_runtime_live_allocations(), live0);
}

// 5.25 bytes per element without error feedback, 6.75 with it, for whole groups.
INSTANTIATE_TEST_SUITE_P(Sizes, StateBytes,
                         testing::Values(BytesCase{16, false, 84}, BytesCase{16, true, 108},
                                         BytesCase{1024, false, 5376}, BytesCase{1024, true, 6912},
                                         BytesCase{0, false, 0}, BytesCase{0, true, 0},
                                         BytesCase{1, false, 27}, BytesCase{1, true, 29},
                                         BytesCase{15, false, 82}, BytesCase{15, true, 105},
                                         BytesCase{17, false, 111}, BytesCase{17, true, 137},
                                         BytesCase{1000, false, 5260}, BytesCase{1000, true, 6760}),
                         [](const auto& info) {
                             return "n" + std::to_string(info.param.n) + (info.param.ef ? "_ef" : "_no_ef");
                         });

TEST(StateBytes, NullHandleHoldsNothing) { EXPECT_EQ(compact_adam_state_bytes(nullptr), 0); }

// ---- creation failures -----------------------------------------------------------------------

struct CreateCase {
    int n;
    bool ef;
    // Per buffer, in allocation order: 2 bytes per FP16 weight, 4 bits per FP4 code,
    // 2 bits per INT2 code, one float per group of 16 for each scale, 12 bits per
    // error-feedback code, each buffer rounded up by itself.
    std::vector<size_t> bytes;
    friend void PrintTo(const CreateCase& c, std::ostream* os) { *os << "n" << c.n << (c.ef ? "_ef" : "_no_ef"); }
};

class AllocationFailure : public testing::TestWithParam<CreateCase> {};

TEST_P(AllocationFailure, EveryFailedRequestGivesNullAndLeaksNothing) {
    const CreateCase& c = GetParam();
    const std::vector<std::string> names = buffer_names(c.ef);
    ASSERT_EQ(names.size(), c.bytes.size());
    const size_t live0 = host_runtime_live_allocations(), bytes0 = host_runtime_bytes_allocated();
    for (size_t k = 1; k <= names.size(); ++k) {
        host_runtime_fail_nth_malloc(int(k));
        testing::internal::CaptureStderr();
        compact_adam_handle* h = compact_adam_create(c.n, c.ef);
        const std::string message = testing::internal::GetCapturedStderr();
        host_runtime_fail_nth_malloc(0);
        EXPECT_EQ(h, nullptr) << "failing request " << k;
        compact_adam_destroy(h);
        EXPECT_EQ(message, "compact_adam: cudaMalloc " + names[k - 1] + " (" + std::to_string(c.bytes[k - 1]) +
                               " B) failed: out of memory\n");
        EXPECT_EQ(host_runtime_live_allocations(), live0) << "failing request " << k;
        EXPECT_EQ(host_runtime_bytes_allocated(), bytes0) << "failing request " << k;
    }
    // The failure was reported by the null result; it is not left pending for
    // the next call to report.
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    Handle h(compact_adam_create(c.n, c.ef));
    ASSERT_NE(h, nullptr);
    size_t total = 0;
    for (size_t b : c.bytes) total += b;
    EXPECT_EQ(compact_adam_state_bytes(h.get()), static_cast<long long>(total));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AllocationFailure,
    testing::Values(CreateCase{17, false, {34, 9, 8, 9, 8, 5, 8, 9, 8, 5, 8}},
                    CreateCase{17, true, {34, 9, 8, 9, 8, 5, 8, 9, 8, 5, 8, 26}},
                    CreateCase{1000, true, {2000, 500, 252, 500, 252, 250, 252, 500, 252, 250, 252, 1500}}),
    [](const auto& info) { return "n" + std::to_string(info.param.n) + (info.param.ef ? "_ef" : "_no_ef"); });

TEST(CompactAdamCreate, NegativeCountGivesNullWithoutAllocating) {
    const size_t live0 = host_runtime_live_allocations();
    testing::internal::CaptureStderr();
    EXPECT_EQ(compact_adam_create(-1, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "compact_adam: invalid element count -1\n");
    EXPECT_EQ(host_runtime_live_allocations(), live0);
}

TEST(CompactAdamDestroy, AcceptsNull) { compact_adam_destroy(nullptr); }

// ---- step arguments ----------------------------------------------------------------------------

TEST(CompactAdamStep, RejectsBadArgumentsWithoutLaunching) {
    Handle h(compact_adam_create(16, 1));
    std::vector<float> p(16, 1.0f), g(16, 0.1f);
    const unsigned long long launches = host_runtime_launch_count();
    EXPECT_EQ(compact_adam_step(nullptr, p.data(), g.data(), 1e-3f, 0.9f, 0.999f, 1e-8f, 1), cudaErrorInvalidValue);
    EXPECT_EQ(compact_adam_step(h.get(), p.data(), g.data(), 1e-3f, 0.9f, 0.999f, 1e-8f, 0), cudaErrorInvalidValue);
    EXPECT_EQ(compact_adam_step(h.get(), nullptr, g.data(), 1e-3f, 0.9f, 0.999f, 1e-8f, 1), cudaErrorInvalidValue);
    EXPECT_EQ(compact_adam_step(h.get(), p.data(), nullptr, 1e-3f, 0.9f, 0.999f, 1e-8f, 1), cudaErrorInvalidValue);
    EXPECT_EQ(host_runtime_launch_count(), launches);
    EXPECT_EQ(p, std::vector<float>(16, 1.0f));
}

TEST(CompactAdamStep, EmptyStateHasNothingToDo) {
    Handle h(compact_adam_create(0, 1));
    ASSERT_NE(h, nullptr);
    const unsigned long long launches = host_runtime_launch_count();
    EXPECT_EQ(compact_adam_step(h.get(), nullptr, nullptr, 1e-3f, 0.9f, 0.999f, 1e-8f, 1), cudaSuccess);
    EXPECT_EQ(host_runtime_launch_count(), launches);
}

// ---- agreement with the emulation ---------------------------------------------------------------

struct TraceCase {
    int n;
    bool ef;
    int steps;
    float lr;
    std::vector<int> non_finite;  // elements whose gradient is NaN or infinite at every other step
    friend void PrintTo(const TraceCase& c, std::ostream* os) { *os << "n" << c.n << (c.ef ? "_ef" : "_no_ef") << " lr " << c.lr << ", " << c.steps << " steps, " << c.non_finite.size() << " non-finite"; }
};

class CompactAdamTrace : public testing::TestWithParam<TraceCase> {};

// Bit for bit, step after step. After the first step the parameter is only
// written, so it is filled with NaN before every later step.
TEST_P(CompactAdamTrace, MatchesTheEmulationBitForBit) {
    const TraceCase& c = GetParam();
    Handle h(compact_adam_create(c.n, c.ef));
    ASSERT_NE(h, nullptr);
    eft_test::CompactAdamReference ref(c.n, c.ef);
    std::vector<float> p = kv_test::uniform_floats(c.n, 2.0f, 21), p_ref = p;
    std::mt19937 rng(17);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> mean = kv_test::uniform_floats(c.n, 0.2f, 23), g(c.n);
    for (int t = 1; t <= c.steps; ++t) {
        for (int i = 0; i < c.n; ++i) g[i] = mean[i] + noise(rng);
        if (t % 2 == 0)
            for (size_t k = 0; k < c.non_finite.size(); ++k)
                g[c.non_finite[k]] = k % 2 ? INFINITY : std::numeric_limits<float>::quiet_NaN();
        if (t > 1) std::fill(p.begin(), p.end(), std::numeric_limits<float>::quiet_NaN());
        ASSERT_EQ(compact_adam_step(h.get(), p.data(), g.data(), c.lr, 0.9f, 0.999f, 1e-8f, t), cudaSuccess)
            << "step " << t;
        ref.step(p_ref, g, c.lr, 0.9f, 0.999f, 1e-8f, t);
        for (int i = 0; i < c.n; ++i) {
            ASSERT_EQ(bits_of(p[i]), bits_of(p_ref[i])) << "step " << t << ", element " << i << ": " << p[i] << " vs " << p_ref[i];
            ASSERT_TRUE(std::isfinite(p[i])) << "step " << t << ", element " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompactAdamTrace,
    testing::Values(TraceCase{1, true, 20, 1e-3f, {}}, TraceCase{1, false, 20, 1e-3f, {}},
                    TraceCase{15, true, 20, 1e-3f, {}}, TraceCase{16, false, 20, 1e-3f, {}},
                    TraceCase{17, true, 20, 1e-3f, {}}, TraceCase{17, false, 20, 1e-3f, {}},
                    TraceCase{1000, true, 20, 1e-2f, {}}, TraceCase{1000, false, 20, 1e-2f, {}},
                    TraceCase{1000, true, 20, 1e-5f, {}}, TraceCase{33, true, 20, 1e-3f, {3, 16, 32}},
                    TraceCase{33, false, 20, 1e-3f, {0, 17}}),
    [](const auto& info) {
        const TraceCase& c = info.param;
        return "n" + std::to_string(c.n) + (c.ef ? "_ef" : "_no_ef") + "_lr" + std::to_string(int(-std::log10(c.lr))) +
               (c.non_finite.empty() ? "" : "_non_finite");
    });

// A first launch that the runtime refuses loads nothing: the next step starts
// from the parameter again.
TEST(CompactAdamTrace, RefusedFirstLaunchLeavesTheStateUnloaded) {
    const int n = 40;
    Handle h(compact_adam_create(n, 1));
    eft_test::CompactAdamReference ref(n, true);
    const std::vector<float> p0 = kv_test::uniform_floats(n, 1.0f, 5), g = kv_test::uniform_floats(n, 1.0f, 6);
    std::vector<float> p = p0, p_ref = p0;
    host_runtime_fail_nth_launch(1, cudaErrorInvalidConfiguration);
    EXPECT_EQ(compact_adam_step(h.get(), p.data(), g.data(), 1e-3f, 0.9f, 0.999f, 1e-8f, 1),
              cudaErrorInvalidConfiguration);
    EXPECT_EQ(p, p0);
    ASSERT_EQ(compact_adam_step(h.get(), p.data(), g.data(), 1e-3f, 0.9f, 0.999f, 1e-8f, 1), cudaSuccess);
    ref.step(p_ref, g, 1e-3f, 0.9f, 0.999f, 1e-8f, 1);
    EXPECT_EQ(p, p_ref);
}

// ---- one element never destroys its group -------------------------------------------------------

struct FaultCase {
    const char* id;
    float lr, beta2;
    int element;         // the faulty element, in the first group
    float gradient;      // its gradient at every step
    float weight;        // its weight at the start
    bool same_as_nan;    // its gradient acts exactly as a NaN gradient would
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.id; }
};

class OneElement : public testing::TestWithParam<FaultCase> {};

// The other weights of the group come out as the emulation computes them, all
// finite, step after step; a gradient that is not applied acts as a NaN one.
TEST_P(OneElement, NeverDestroysItsGroup) {
    const FaultCase& c = GetParam();
    const int n = 20;
    for (const bool ef : {true, false}) {
        SCOPED_TRACE(ef ? "error feedback" : "no error feedback");
        Handle h(compact_adam_create(n, ef)), twin(compact_adam_create(n, ef));
        eft_test::CompactAdamReference ref(n, ef);
        std::vector<float> p = kv_test::uniform_floats(n, 1.0f, 41);
        p[c.element] = c.weight;
        std::vector<float> p_ref = p, p_twin = p;
        for (int t = 1; t <= 4; ++t) {
            std::vector<float> g(n);
            for (int i = 0; i < n; ++i) g[i] = (i * 7 + t) % 3 == 0 ? -0.03f : 0.03f;
            g[c.element] = c.gradient;
            std::vector<float> g_twin = g;
            g_twin[c.element] = std::numeric_limits<float>::quiet_NaN();
            ASSERT_EQ(compact_adam_step(h.get(), p.data(), g.data(), c.lr, 0.9f, c.beta2, 1e-8f, t), cudaSuccess);
            ASSERT_EQ(compact_adam_step(twin.get(), p_twin.data(), g_twin.data(), c.lr, 0.9f, c.beta2, 1e-8f, t),
                      cudaSuccess);
            ref.step(p_ref, g, c.lr, 0.9f, c.beta2, 1e-8f, t);
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(bits_of(p[i]), bits_of(p_ref[i])) << "step " << t << ", element " << i;
                ASSERT_TRUE(std::isfinite(p[i])) << "step " << t << ", element " << i;
                if (c.same_as_nan) {
                    ASSERT_EQ(bits_of(p[i]), bits_of(p_twin[i])) << "step " << t << ", element " << i;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OneElement,
    testing::Values(
        // |g| >= about 1.8e19: g * g overflows
        FaultCase{"square_overflows", 1e-3f, 0.999f, 3, 1e20f, 0.25f, true},
        FaultCase{"negative_square_overflows", 1e-3f, 0.999f, 0, -2e19f, -1.5f, true},
        // g * g is finite, (1 - beta2) * g^2 is not for a beta2 of -0.5 (with gradients
        // of one magnitude the other second moments stay positive)
        FaultCase{"second_moment_overflows", 1e-3f, -0.5f, 5, 1.8e19f, 2.0f, true},
        // the weight would pass 65520, where FP16 is infinite: it saturates at 65504
        FaultCase{"weight_leaves_fp16_range", 100.0f, 0.999f, 2, -1.0f, 65500.0f, false},
        FaultCase{"weight_loaded_past_fp16_range", 1e-3f, 0.999f, 9, 0.5f, 1e6f, false}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(OneElement, WeightPastFp16RangeSaturates) {
    Handle h(compact_adam_create(16, 1));
    std::vector<float> p(16, 1.0f), g(16, 0.5f);
    p[4] = 65500.0f;
    g[4] = -1.0f;
    for (int t = 1; t <= 3; ++t)
        ASSERT_EQ(compact_adam_step(h.get(), p.data(), g.data(), 64.0f, 0.0f, 0.0f, 0.0f, t), cudaSuccess);
    EXPECT_EQ(p[4], 65504.0f);
    for (int i = 0; i < 16; ++i) {
        if (i != 4) {
            EXPECT_LT(p[i], 1.0f) << "element " << i << " was not updated";
        }
    }
}

// ---- a finite gradient far larger than the rest of its group -------------------------------

using kv_test::OutweighingCase;

class OutweighingGradient : public testing::TestWithParam<OutweighingCase> {};

// The other moments of the group are coded against the large one, below 1e8 or so
// times larger against its rounding error. The other weights come out as the
// emulation computes them, and none moves further than 10 lr in a step (Adam's
// steps are about lr this early) or reaches the end of the FP16 range.
TEST_P(OutweighingGradient, LeavesTheOtherWeightsOfItsGroupAdamSteps) {
    const OutweighingCase& c = GetParam();
    const int n = 20, big = 3;
    const float lr = 1e-3f;
    for (const bool ef : {true, false}) {
        SCOPED_TRACE(ef ? "error feedback" : "no error feedback");
        Handle h(compact_adam_create(n, ef));
        eft_test::CompactAdamReference ref(n, ef);
        std::vector<float> p(n, 1.0f), p_ref = p, g(n, 1.0f);
        g[big] = c.gradient;
        for (int t = 1; t <= 8; ++t) {
            const std::vector<float> before = p;
            ASSERT_EQ(compact_adam_step(h.get(), p.data(), g.data(), lr, 0.9f, 0.999f, 1e-8f, t), cudaSuccess);
            ref.step(p_ref, g, lr, 0.9f, 0.999f, 1e-8f, t);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(bits_of(p[i]), bits_of(p_ref[i])) << "step " << t << ", element " << i;
            ASSERT_TRUE(kv_test::others_stay_near(before, p, big, lr)) << "step " << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Gradients, OutweighingGradient, kv_test::outweighing_cases(),
                         kv_test::outweighing_case_name);

// ---- error-feedback offsets past 2^31 bytes ------------------------------------------------------

class ErrorFeedbackOffsets : public testing::TestWithParam<int> {};

// For every count up to the largest a state is made for (the optimizer hands over
// at most 2^31 - 2), the last element's bytes are the last bytes of the buffer.
TEST_P(ErrorFeedbackOffsets, LastPairEndsTheBuffer) {
    const long long n = GetParam();
    const long long bytes = (3 * n + 1) / 2;
    const long long last = n - 1;
    const long long pair_start = 3 * (last / 2);
    const long long first_byte = pair_start + last % 2;  // an odd element starts in its pair's middle byte
    EXPECT_EQ(static_cast<long long>(kv::compact_adam::ef_offset(static_cast<int>(last))), first_byte);
    EXPECT_EQ(first_byte + 1, bytes - 1);  // each element's 12 bits span two bytes
    EXPECT_EQ(static_cast<long long>(kv::compact_adam::ef_offset(static_cast<int>(last & ~1LL))), pair_start);
}

INSTANTIATE_TEST_SUITE_P(Counts, ErrorFeedbackOffsets,
                         testing::Values(1, 2, 3, 17, 1431655765, 1431655766, 1431655767, 2147483645, 2147483646,
                                         2147483647),
                         [](const auto& info) { return "n" + std::to_string(info.param); });

// ---- reloading the weights ---------------------------------------------------------------------------

struct ReloadCase {
    int n;
    bool ef;
    int steps_before;  // 0: a fresh state
    friend void PrintTo(const ReloadCase& c, std::ostream* os) { *os << "n" << c.n << (c.ef ? "_ef" : "_no_ef") << " after " << c.steps_before; }
};

class LoadWeights : public testing::TestWithParam<ReloadCase> {};

// The reload replaces the weights and keeps the moments: the steps after it agree
// with the emulation, reloaded the same way, bit for bit.
TEST_P(LoadWeights, ReplacesTheWeightsAndKeepsTheMoments) {
    const ReloadCase& c = GetParam();
    Handle h(compact_adam_create(c.n, c.ef));
    eft_test::CompactAdamReference ref(c.n, c.ef);
    std::vector<float> p = kv_test::uniform_floats(c.n, 1.0f, 51), p_ref = p;
    const auto step = [&](int t) {
        const std::vector<float> g = kv_test::uniform_floats(c.n, 0.1f, 60 + t);
        ASSERT_EQ(compact_adam_step(h.get(), p.data(), g.data(), 1e-2f, 0.9f, 0.999f, 1e-8f, t), cudaSuccess);
        ref.step(p_ref, g, 1e-2f, 0.9f, 0.999f, 1e-8f, t);
        for (int i = 0; i < c.n; ++i)
            ASSERT_EQ(bits_of(p[i]), bits_of(p_ref[i])) << "step " << t << ", element " << i;
    };
    for (int t = 1; t <= c.steps_before; ++t) step(t);

    const std::vector<float> loaded = kv_test::uniform_floats(c.n, 3.0f, 52);
    p = loaded;
    const unsigned long long launches = host_runtime_launch_count();
    ASSERT_EQ(compact_adam_load_weights(h.get(), loaded.data()), cudaSuccess);
    EXPECT_EQ(host_runtime_launch_count() - launches, 1u);
    EXPECT_EQ(p, loaded) << "the parameter is only read";
    ref.load_weights(loaded);
    p_ref = loaded;
    for (int t = c.steps_before + 1; t <= c.steps_before + 5; ++t) step(t);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadWeights,
                         testing::Values(ReloadCase{33, true, 5}, ReloadCase{33, false, 5}, ReloadCase{16, true, 1},
                                         ReloadCase{1000, true, 3}, ReloadCase{17, true, 0}, ReloadCase{17, false, 0}),
                         [](const auto& info) {
                             return "n" + std::to_string(info.param.n) + (info.param.ef ? "_ef" : "_no_ef") +
                                    "_after" + std::to_string(info.param.steps_before);
                         });

// After a reload the parameter receives the loaded weights as coded: a step with a
// zero gradient on a fresh state moves nothing.
TEST(LoadWeights, TheNextStepStartsFromTheLoadedWeights) {
    const int n = 40;
    Handle h(compact_adam_create(n, 1));
    eft_test::CompactAdamReference ref(n, true);
    const std::vector<float> loaded = kv_test::uniform_floats(n, 2.0f, 53);
    ASSERT_EQ(compact_adam_load_weights(h.get(), loaded.data()), cudaSuccess);
    ref.load_weights(loaded);
    std::vector<float> p(n, std::numeric_limits<float>::quiet_NaN()), p_ref = loaded;
    const std::vector<float> g(n, 0.0f);
    ASSERT_EQ(compact_adam_step(h.get(), p.data(), g.data(), 1e-3f, 0.9f, 0.999f, 1e-8f, 1), cudaSuccess);
    ref.step(p_ref, g, 1e-3f, 0.9f, 0.999f, 1e-8f, 1);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(bits_of(p[i]), bits_of(p_ref[i])) << "element " << i;
        EXPECT_NEAR(p[i], loaded[i], std::fabs(loaded[i]) * 1e-3f + 1e-6f) << "element " << i;
    }
}

TEST(LoadWeights, RejectsBadArgumentsWithoutLaunching) {
    Handle h(compact_adam_create(16, 1)), empty(compact_adam_create(0, 1));
    const std::vector<float> p(16, 1.0f);
    const unsigned long long launches = host_runtime_launch_count();
    EXPECT_EQ(compact_adam_load_weights(nullptr, p.data()), cudaErrorInvalidValue);
    EXPECT_EQ(compact_adam_load_weights(h.get(), nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(compact_adam_load_weights(empty.get(), nullptr), cudaSuccess);
    EXPECT_EQ(host_runtime_launch_count(), launches);
}

// ---- error feedback against exact Adam -------------------------------------------------------------

// Every element of a group has the same gradient magnitude, so both moments are
// coded almost exactly and the weight's quantisation is the only loss. With
// updates far below the weight's FP16 step, error feedback must keep the weights
// close to exact Adam where the plain compact state loses the updates.
TEST(CompactAdamErrorFeedback, TracksExactAdamWhereTheCompactWeightsAloneStall) {
    const int n = 256, steps = 2000;
    const eft_test::AdamHyper hyper{1e-5f, 0.9f, 0.999f, 1e-8f, 0.0f};
    const std::vector<float> w0 = kv_test::uniform_floats(n, 1.0f, 31);
    std::vector<float> sign = kv_test::uniform_floats(n, 1.0f, 32), g(n);
    for (float& s : sign) s = s < 0 ? -1.0f : 1.0f;
    Handle with_ef(compact_adam_create(n, 1)), without_ef(compact_adam_create(n, 0));
    std::vector<float> p_ef = w0, p_plain = w0;
    eft_test::Adam64 exact(w0);
    eft_test::Adam32 float32(w0);
    std::mt19937 rng(33);
    std::uniform_real_distribution<float> magnitude(0.005f, 0.015f);
    for (int t = 1; t <= steps; ++t) {
        const float c = magnitude(rng);
        for (int i = 0; i < n; ++i) g[i] = sign[i] * c;
        ASSERT_EQ(compact_adam_step(with_ef.get(), p_ef.data(), g.data(), hyper.lr, hyper.beta1, hyper.beta2,
                                    hyper.eps, t),
                  cudaSuccess);
        ASSERT_EQ(compact_adam_step(without_ef.get(), p_plain.data(), g.data(), hyper.lr, hyper.beta1, hyper.beta2,
                                    hyper.eps, t),
                  cudaSuccess);
        exact.step(g, hyper, t);
        float32.step(g, hyper, t);
    }
    const double err_ef = eft_test::max_error(p_ef, {}, exact.w);
    const double err_plain = eft_test::max_error(p_plain, {}, exact.w);
    const double err_f32 = eft_test::max_error(float32.w, {}, exact.w);
    std::printf("[ figures  ] compact adam, %d steps of ~%g: max |weight error| without EF %.3e, with EF %.3e "
                "(x%.3g); float32 Adam %.3e\n",
                steps, double(hyper.lr), err_plain, err_ef, err_plain / err_ef, err_f32);
    EXPECT_GT(err_plain, 20.0 * err_ef);
}

}  // namespace
