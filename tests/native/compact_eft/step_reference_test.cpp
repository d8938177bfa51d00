// Whole steps of the library against the scalar reference, bit for bit: every
// FP16 weight, code, scale, compensation and written weight after every step.
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "library_handle.h"
#include "support/random_fills.h"
#include "reference.h"
#include "state_compare.h"

namespace {

// Ordinary Adam settings.
constexpr ref::Hyper kAdam{1e-3f, 0.9f, 0.999f, 1e-8f};
// Large steps, short memories and eps 0, so the update divides by the root alone.
constexpr ref::Hyper kFast{0.1f, 0.5f, 0.9f, 0.0f};
// With beta1 and beta2 of 0, each step's moments are that step's gradient and its square, and
// nothing carries over from earlier steps.
constexpr ref::Hyper kNoMemory{1e-2f, 0.0f, 0.0f, 1e-6f};

// Runs `steps` steps numbered from `first_step` on the library and the reference,
// with fresh gradients each step, comparing everything after each.
void run_against_reference(int n, const ref::Hyper& h, int first_step, int steps, uint32_t seed) {
    // The record gets no init_weights call; its starting weights reach it only through the
    // parameter array of its first step. The reference is initialised from a copy of the same
    // weights.
    Record r = make_record(n);
    ASSERT_NE(r, nullptr);
    ref::State want(n);
    std::vector<float> w = kv_test::awkward_weights(n, seed);
    std::vector<float> want_w = w;
    ref::init(want, want_w.data());

    for (int k = 0; k < steps; ++k) {
        const int t = first_step + k;
        SCOPED_TRACE("step " + std::to_string(t));
        // Each step's gradient seed differs from step to step within a run.
        const std::vector<float> g = kv_test::awkward_gradients(n, seed * 7919u + static_cast<uint32_t>(k));
        ASSERT_EQ(compact_eft_adam_step(r.get(), w.data(), g.data(), h.lr, h.beta1, h.beta2, h.eps, t), cudaSuccess);
        // Synchronising surfaces any fault the step's kernels raised before the state is read.
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "the runtime reported a kernel fault";
        ref::step(want, want_w.data(), g.data(), h, t);
        // The record and the written weights are both checked after every step, so the failure
        // names the first step that differs.
        ASSERT_TRUE(state_matches(*r, want));
        ASSERT_TRUE(floats_match("weights", w.data(), want_w.data(), n));
    }
}

struct RunCase {
    const char* id;
    int n;
    ref::Hyper h;
    int first_step;
    int steps;
    friend void PrintTo(const RunCase& c, std::ostream* os) { *os << c.id; }
};

class AgainstReference : public testing::TestWithParam<RunCase> {};

TEST_P(AgainstReference, EveryStepMatchesBitForBit) {
    const RunCase& c = GetParam();
    // The seed ties each case to its size and first step: n17 from step 1 uses 17 * 31 + 1 = 528.
    run_against_reference(c.n, c.h, c.first_step, c.steps, static_cast<uint32_t>(c.n) * 31u + c.first_step);
}

// Sizes sit on both sides of 16 and 256, so full and partial groups both occur; 65536 covers a
// large array.
INSTANTIATE_TEST_SUITE_P(
    Sizes, AgainstReference,
    testing::Values(RunCase{"n1", 1, kAdam, 1, 50}, RunCase{"n15", 15, kAdam, 1, 50},
                    RunCase{"n16", 16, kAdam, 1, 50}, RunCase{"n17", 17, kAdam, 1, 50},
                    RunCase{"n255", 255, kAdam, 1, 50}, RunCase{"n256", 256, kAdam, 1, 50},
                    RunCase{"n257", 257, kAdam, 1, 50}, RunCase{"n1000", 1000, kAdam, 1, 50},
                    RunCase{"n65536", 65536, kAdam, 1, 50},
                    // step 0: both bias corrections are 0, so no update reaches a weight
                    RunCase{"n257_from_step0", 257, kAdam, 0, 3},
                    RunCase{"n1000_fast", 1000, kFast, 1, 50},
                    RunCase{"n1000_no_memory", 1000, kNoMemory, 1, 20},
                    RunCase{"n9_no_memory", 9, kNoMemory, 1, 20}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.id); });

// init_weights alone, for sizes that leave every kind of partial group.
class InitAgainstReference : public testing::TestWithParam<int> {};

TEST_P(InitAgainstReference, MatchesBitForBit) {
    const int n = GetParam();
    Record r = make_record(n);
    ASSERT_NE(r, nullptr);
    const std::vector<float> w = kv_test::awkward_weights(n, 99u + n);
    ASSERT_EQ(compact_eft_adam_init_weights(r.get(), w.data()), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // A successful init_weights marks the record initialised.
    EXPECT_EQ(r->initialized, 1);
    ref::State want(n);
    ref::init(want, w.data());
    EXPECT_TRUE(state_matches(*r, want));
}

// These sizes leave last groups of 1, 3, 8, 9, 15 and 16 elements.
INSTANTIATE_TEST_SUITE_P(Sizes, InitAgainstReference, testing::Values(1, 3, 9, 15, 16, 17, 31, 255, 257, 1000),
                         [](const testing::TestParamInfo<int>& info) { return "n" + std::to_string(info.param); });

// ---- reload, the parameter's contents, the step number ------------------------------------

struct Snapshot {
    // Concatenated bytes of every buffer whose name begins with m or v, in record order. Each is
    // taken as the whole byte count buffer_bytes gives.
    std::vector<uint8_t> bytes;
    // The bytes of the moments' buffers (m_..., v_...).
    explicit Snapshot(const compact_eft_adam_state& s) {
        for (const RecordBuffer& b : buffers_of(s)) {
            if (b.name[0] != 'm' && b.name[0] != 'v') continue;
            const auto* data = static_cast<const uint8_t*>(b.data);
            bytes.insert(bytes.end(), data, data + kv::compact_state::buffer_bytes(b.layout, s.n));
        }
    }
};

TEST(Reload, ReplacesTheWeightPartAndKeepsTheMoments) {
    const int n = 77;
    Record r = make_record(n);
    ASSERT_NE(r, nullptr);
    ref::State want(n);
    std::vector<float> w = kv_test::awkward_weights(n, 1), want_w = w;
    ref::init(want, want_w.data());
    // Five steps with no checks, to build up moments before the reload.
    for (int t = 1; t <= 5; ++t) {
        const std::vector<float> g = kv_test::awkward_gradients(n, 100 + t);
        ASSERT_EQ(compact_eft_adam_step(r.get(), w.data(), g.data(), kAdam.lr, kAdam.beta1, kAdam.beta2, kAdam.eps, t),
                  cudaSuccess);
        ref::step(want, want_w.data(), g.data(), kAdam, t);
    }
    const Snapshot moments_before(*r);

    const std::vector<float> reloaded = kv_test::awkward_weights(n, 2);
    const unsigned long long count = host_runtime_launch_count();
    ASSERT_EQ(compact_eft_adam_init_weights(r.get(), reloaded.data()), cudaSuccess);
    // The reload is a single kernel launch and leaves every moment byte as it was.
    EXPECT_EQ(host_runtime_launch_count() - count, 1u);
    EXPECT_EQ(Snapshot(*r).bytes, moments_before.bytes);
    // ref::init writes the FP16 weights and their residual codes and scales, and zeroes the
    // compensation. The record's compensation must therefore be zeroed by the reload too.
    ref::init(want, reloaded.data());  // touches the weight part only
    ASSERT_TRUE(state_matches(*r, want));

    // The next step continues from the reloaded weights and the old moments.
    w = reloaded;
    // The step after the reload starts from the reloaded weights on both sides.
    want_w = reloaded;
    const std::vector<float> g = kv_test::awkward_gradients(n, 200);
    ASSERT_EQ(compact_eft_adam_step(r.get(), w.data(), g.data(), kAdam.lr, kAdam.beta1, kAdam.beta2, kAdam.eps, 6),
              cudaSuccess);
    ref::step(want, want_w.data(), g.data(), kAdam, 6);
    EXPECT_TRUE(state_matches(*r, want));
    EXPECT_TRUE(floats_match("weights", w.data(), want_w.data(), n));
}

// Two records fed the same weights and gradients end in the same state and write
// the same weights, whatever the second one's parameter held before each step.
void expect_same_outcome(const compact_eft_adam_state& a, const compact_eft_adam_state& b, const std::vector<float>& wa,
                         const std::vector<float>& wb) {
    // records_match takes got first, so b is checked against a.
    EXPECT_TRUE(records_match(b, a));
    EXPECT_TRUE(floats_match("weights", wb.data(), wa.data(), a.n));
}

TEST(Parameter, PriorContentsNeverInfluenceAStep) {
    const int n = 50;
    Record a = make_record(n), b = make_record(n);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<float> wa = kv_test::awkward_weights(n, 5), wb = wa;
    // NaN, infinity, a value far outside the FP16 range and -0, spread over elements and steps by
    // (i + t) % 4.
    const float junk[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f,
                          -0.0f};
    for (int t = 1; t <= 6; ++t) {
        const std::vector<float> g = kv_test::awkward_gradients(n, 300 + t);
        // At step 1 both arrays hold the same real weights. From step 2 on, b's array holds only
        // junk, so b matching a shows that a step writes the weights without using what the array
        // held.
        if (t > 1) {
            for (int i = 0; i < n; ++i) wb[i] = junk[(i + t) % 4];
        }
        ASSERT_EQ(compact_eft_adam_step(a.get(), wa.data(), g.data(), 0.01f, 0.9f, 0.99f, 1e-8f, t), cudaSuccess);
        ASSERT_EQ(compact_eft_adam_step(b.get(), wb.data(), g.data(), 0.01f, 0.9f, 0.99f, 1e-8f, t), cudaSuccess);
        SCOPED_TRACE("step " + std::to_string(t));
        expect_same_outcome(*a, *b, wa, wb);
    }
}

}  // namespace
