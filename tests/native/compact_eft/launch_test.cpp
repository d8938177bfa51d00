// Launches: grid coverage, the init-then-step sequence, the `initialized` rule,
// refused launches and counts no launch can serve.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "library_handle.h"
#include "support/random_fills.h"
#include "reference.h"
#include "support/float_bits.h"
#include "support/half_float.h"

namespace {

using kv_test::bits_of;

constexpr float kLr = 1e-3f, kBeta1 = 0.9f, kBeta2 = 0.999f, kEps = 1e-8f;

// Runs one Adam step with the fixed hyperparameters above on the whole of w and g. The library's
// code comes back unchanged for comparison with cudaError_t values.
int32_t step(compact_eft_adam_state* s, std::vector<float>& w, const std::vector<float>& g, int t) {
    return compact_eft_adam_step(s, w.data(), g.data(), kLr, kBeta1, kBeta2, kEps, t);
}

class LaunchTest : public testing::Test {
  protected:
    // A test must start with no pending runtime error; otherwise the cudaGetLastError checks at
    // the ends of the tests would blame it for an earlier one.
    void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
    void TearDown() override {
        // Re-arms the launch counter with 0 and cudaSuccess, so a refusal armed by a test that
        // stopped early does not hit the next test. The following call drops any error that test
        // left pending.
        host_runtime_fail_nth_launch(0, cudaSuccess);
        cudaGetLastError();
    }
};

// ---- grid coverage -------------------------------------------------------------------------

class GridCoverage : public testing::WithParamInterface<int>, public LaunchTest {};

// Every element below n is reached and nothing past n is written, by one launch each.
TEST_P(GridCoverage, ReachesExactlyTheElementsBelowN) {
    const int n = GetParam();
    const int guard = 512;
    const float sentinel = -12345.0f;
    Record r = make_record(n);
    ASSERT_NE(r, nullptr);

    std::vector<float> w = kv_test::awkward_weights(n, 7);
    // Pre-fills the FP16 weights below n, so an element the init launch skipped would show in the
    // comparison below.
    std::fill(reinterpret_cast<uint16_t*>(r->w_fp16), reinterpret_cast<uint16_t*>(r->w_fp16) + n, 0x7E00);
    const unsigned long long before = host_runtime_launch_count();
    ASSERT_EQ(compact_eft_adam_init_weights(r.get(), w.data()), cudaSuccess);
    EXPECT_EQ(host_runtime_launch_count() - before, 1u);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(reinterpret_cast<const uint16_t*>(r->w_fp16)[i], kv_test::to_half(w[i])) << "element " << i;
    }

    // The step takes its count from the record, not from w. Any store past n would overwrite one
    // of the 512 sentinels. Counts 256, 257 and 300 sit on and just past 256.
    w.resize(n + guard, sentinel);
    std::vector<float> g = kv_test::awkward_gradients(n + guard, 8);
    ASSERT_EQ(step(r.get(), w, g, 1), cudaSuccess);
    // Two launches since the init, so the step on the initialised record launched only once.
    EXPECT_EQ(host_runtime_launch_count() - before, 2u);
    for (int i = n; i < n + guard; ++i) ASSERT_EQ(w[i], sentinel) << "element " << i;
}

INSTANTIATE_TEST_SUITE_P(Counts, GridCoverage, testing::Values(1, 256, 257, 300),
                         [](const testing::TestParamInfo<int>& info) { return "n" + std::to_string(info.param); });

// ---- sequencing ------------------------------------------------------------------------------

TEST_F(LaunchTest, FirstStepInitialisesThenStepsOnlyStep) {
    Record r = make_record(40);
    ASSERT_NE(r, nullptr);
    std::vector<float> w = kv_test::awkward_weights(40, 1), g = kv_test::awkward_gradients(40, 2);
    unsigned long long count = host_runtime_launch_count();

    // On a fresh record the first step launches the initialisation and then the Adam kernel, and
    // sets initialized.
    ASSERT_EQ(step(r.get(), w, g, 1), cudaSuccess);
    EXPECT_EQ(host_runtime_launch_count() - count, 2u);
    EXPECT_EQ(r->initialized, 1);

    count = host_runtime_launch_count();
    ASSERT_EQ(step(r.get(), w, g, 2), cudaSuccess);
    EXPECT_EQ(host_runtime_launch_count() - count, 1u);
    EXPECT_EQ(r->initialized, 1);
}

// A refused launch: which one, and what the record, the parameter and the next step see.
struct RefusalCase {
    const char* id;
    int refused_launch;         // 1: the initialisation, 2: the first Adam launch
    int launches_accepted;      // by the failing step
    int initialized_after;      // after the failing step
    int launches_by_next_step;  // the step after it
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.id; }
};

class LaunchRefusal : public testing::WithParamInterface<RefusalCase>, public LaunchTest {};

TEST_P(LaunchRefusal, StepReturnsTheCodeAndTheNextStepRecovers) {
    const RefusalCase& c = GetParam();
    const int n = 40;
    Record r = make_record(n);
    ASSERT_NE(r, nullptr);
    std::vector<float> w = kv_test::awkward_weights(n, 3), g = kv_test::awkward_gradients(n, 4);
    const std::vector<float> w_before = w;

    host_runtime_fail_nth_launch(c.refused_launch, cudaErrorInvalidValue);
    unsigned long long count = host_runtime_launch_count();
    EXPECT_EQ(step(r.get(), w, g, 1), cudaErrorInvalidValue);
    EXPECT_EQ(host_runtime_launch_count() - count, static_cast<unsigned long long>(c.launches_accepted));
    EXPECT_EQ(r->initialized, c.initialized_after);
    // Neither refusal changes the parameter by a single bit, even when the init kernel has already
    // run.
    for (int i = 0; i < n; ++i) ASSERT_EQ(bits_of(w[i]), bits_of(w_before[i])) << "parameter element " << i;
    if (c.initialized_after == 0) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(reinterpret_cast<const uint16_t*>(r->w_fp16)[i], 0) << i;
    }
    // The step returns the refusal and takes it off the pending error, so it cannot come back from
    // a later call as that call's error.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    count = host_runtime_launch_count();
    EXPECT_EQ(step(r.get(), w, g, 1), cudaSuccess);
    EXPECT_EQ(host_runtime_launch_count() - count, static_cast<unsigned long long>(c.launches_by_next_step));
    EXPECT_EQ(r->initialized, 1);
}

INSTANTIATE_TEST_SUITE_P(Launches, LaunchRefusal,
                         testing::Values(RefusalCase{"init_refused", 1, 0, 0, 2},
                                         RefusalCase{"adam_refused", 2, 1, 1, 1}),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.id); });

TEST_F(LaunchTest, RefusedInitWeightsLeavesTheRecordUninitialised) {
    Record r = make_record(20);
    ASSERT_NE(r, nullptr);
    std::vector<float> w = kv_test::awkward_weights(20, 5);
    host_runtime_fail_nth_launch(1, cudaErrorInvalidValue);
    EXPECT_EQ(compact_eft_adam_init_weights(r.get(), w.data()), cudaErrorInvalidValue);
    EXPECT_EQ(r->initialized, 0);
    // A refused init leaves the record usable: the same call then succeeds.
    EXPECT_EQ(compact_eft_adam_init_weights(r.get(), w.data()), cudaSuccess);
    EXPECT_EQ(r->initialized, 1);
}

// ---- counts no launch can serve ---------------------------------------------------------------

// The record's count is set after a small create: a record that large cannot be
// allocated here, and the grid depends on the count only.
class UnservableCount : public testing::WithParamInterface<int32_t>, public LaunchTest {};

TEST_P(UnservableCount, EveryCallIsRefusedWithoutLaunching) {
    Record r = make_record(16);
    ASSERT_NE(r, nullptr);
    // The real count is restored at the end, so the deleter destroys the record with the count it
    // was created with.
    const int32_t real_n = r->n;
    r->n = GetParam();
    std::vector<float> w = kv_test::awkward_weights(16, 9), g = kv_test::awkward_gradients(16, 10);
    const std::vector<float> w_before = w;
    const unsigned long long count = host_runtime_launch_count();

    EXPECT_EQ(compact_eft_adam_init_weights(r.get(), w.data()), cudaErrorInvalidConfiguration);
    EXPECT_EQ(r->initialized, 0);
    for (int t = 1; t <= 3; ++t) {
        EXPECT_EQ(step(r.get(), w, g, t), cudaErrorInvalidConfiguration);
        EXPECT_EQ(r->initialized, 0);
    }
    // Four refused calls, no launch at all, and no error left pending.
    EXPECT_EQ(host_runtime_launch_count(), count);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(bits_of(w[i]), bits_of(w_before[i]));
    r->n = real_n;
}

INSTANTIATE_TEST_SUITE_P(Counts, UnservableCount,
                         testing::Values(INT32_MAX, INT32_MAX - 254, -1, -256, -257, INT32_MIN),
                         [](const testing::TestParamInfo<int32_t>& info) {
                             const int32_t n = info.param;
                             // Test names cannot carry '-', so -257 becomes "minus257". Negating
                             // in int64 keeps INT32_MIN, whose negation does not fit in int32_t,
                             // correct.
                             return (n < 0 ? "minus" : "n") + std::to_string(n < 0 ? -static_cast<int64_t>(n) : n);
                         });

// A count of zero is refused like the unservable ones, with no launch. w holds one element, so the
// pointers passed are non-null.
TEST_F(LaunchTest, EmptyRecordRefusesEveryLaunch) {
    Record r = make_record(0);
    ASSERT_NE(r, nullptr);
    std::vector<float> w(1, 1.0f), g(1, 1.0f);
    const unsigned long long count = host_runtime_launch_count();
    EXPECT_EQ(compact_eft_adam_init_weights(r.get(), w.data()), cudaErrorInvalidConfiguration);
    EXPECT_EQ(step(r.get(), w, g, 1), cudaErrorInvalidConfiguration);
    EXPECT_EQ(step(r.get(), w, g, 2), cudaErrorInvalidConfiguration);
    EXPECT_EQ(r->initialized, 0);
    EXPECT_EQ(host_runtime_launch_count(), count);
    EXPECT_EQ(w[0], 1.0f);
}

}  // namespace
