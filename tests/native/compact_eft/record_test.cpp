// The state record: buffer sizes, zeroing, allocation failures and their message,
// memory figures and the version text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "library_handle.h"

namespace {

// The three variable parts of a failed create's message: the buffer's name, its byte count as
// decimal text and the runtime's error text. All three are empty when the text could not be
// parsed.
struct AllocationMessage {
    std::string name;
    std::string bytes;
    std::string error_text;
};

// True only for a non-empty string whose every character is in the class. Each character is passed
// as unsigned char, since the <cctype> functions take no negative value other than EOF.
bool all_of_class(const std::string& s, int (*in_class)(int)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [in_class](unsigned char c) { return in_class(c) != 0; });
}

// Wrappers with the int(int) signature that all_of_class takes. A name may hold letters, digits
// and underscores.
int is_name_char(int c) { return std::isalnum(c) || c == '_'; }
int is_digit(int c) { return std::isdigit(c); }

// Parses the one line a failed create writes; fails the test if it is not exactly
// one. Split by hand: <regex> alone made this file the slowest of the suite to build.
AllocationMessage parse_message(const std::string& text) {
    // The line is the prefix, the name, " (", the byte count, middle, the error text and a
    // newline. " (" is sought only past the prefix, and middle only past " (". For
    // "compact_eft_adam: cudaMalloc m_int2_scales (8 B) failed: E\n" this gives name
    // "m_int2_scales", bytes "8" and error text "E".
    static const std::string prefix = "compact_eft_adam: cudaMalloc ", middle = " B) failed: ";
    const size_t open = text.find(" (", prefix.size());
    const size_t close = open == std::string::npos ? open : text.find(middle, open);
    // find returns the first newline, so this holds only when the sole newline is the last
    // character. The empty check keeps size() - 1 from wrapping.
    const bool one_line = !text.empty() && text.find('\n') == text.size() - 1;
    if (text.rfind(prefix, 0) != 0 || close == std::string::npos || !one_line) {
        ADD_FAILURE() << "stderr was: [" << text << "]";
        return {};
    }
    // open + 2 skips " (", and the error text stops one short of the end to leave out the newline.
    AllocationMessage m{text.substr(prefix.size(), open - prefix.size()), text.substr(open + 2, close - open - 2),
                        text.substr(close + middle.size(), text.size() - 1 - close - middle.size())};
    EXPECT_TRUE(all_of_class(m.name, is_name_char) && all_of_class(m.bytes, is_digit))
        << "stderr was: [" << text << "]";
    return m;
}

// Captures everything create writes to stderr and expects no record. The null result is then
// passed to destroy, as a caller would.
std::string create_expecting_failure(int32_t n) {
    testing::internal::CaptureStderr();
    compact_eft_adam_state* s = compact_eft_adam_create(n);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, nullptr);
    compact_eft_adam_destroy(s);
    return text;
}

// Built once on first use and reused by every test.
const std::string& allocation_error_text() {
    static const std::string text = cudaGetErrorString(cudaErrorMemoryAllocation);
    return text;
}

// ---- sizes -------------------------------------------------------------------------------

struct SizeCase {
    const char* id;
    int32_t n;
    std::vector<uint64_t> bytes;  // per buffer, record order
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.id; }
};

class BufferSizes : public testing::TestWithParam<SizeCase> {
  protected:
    // Sets the injected failure back to 0, as the other tests do when done. This way a failed
    // assertion inside the loop cannot leave the next test's allocations failing.
    void TearDown() override { host_runtime_fail_nth_malloc(0); }
};

// The k-th request's failure message names the k-th buffer and its size.
TEST_P(BufferSizes, EachRequestNamesItsBufferAndSize) {
    const SizeCase& c = GetParam();
    const size_t live_before = host_runtime_live_allocations();
    const size_t bytes_before = host_runtime_bytes_allocated();
    // A default record is used only for the buffer names, listed in record order.
    const std::vector<RecordBuffer> buffers = buffers_of(compact_eft_adam_state{});
    ASSERT_EQ(buffers.size(), c.bytes.size());
    // One create per buffer, with the k-th device allocation made to fail. The message must name
    // buffer k - 1 with its size, and whatever the earlier requests got must be freed again. For
    // n0 every request is for 0 bytes, yet each still counts and its message reads "0 B".
    for (int k = 1; k <= 12; ++k) {
        SCOPED_TRACE("failing request " + std::to_string(k));
        host_runtime_fail_nth_malloc(k);
        const AllocationMessage msg = parse_message(create_expecting_failure(c.n));
        EXPECT_EQ(msg.name, buffers[k - 1].name);
        EXPECT_EQ(msg.bytes, std::to_string(c.bytes[k - 1]));
        EXPECT_EQ(msg.error_text, allocation_error_text());
        EXPECT_EQ(host_runtime_live_allocations(), live_before);
        EXPECT_EQ(host_runtime_bytes_allocated(), bytes_before);
    }
}

TEST_P(BufferSizes, FreshRecordIsZeroedAndTakesTheExactTotal) {
    const SizeCase& c = GetParam();
    const size_t bytes_before = host_runtime_bytes_allocated();
    const size_t live_before = host_runtime_live_allocations();
    uint64_t total = 0;
    // For n17: 34 + 9 + 8 + 9 + 8 + 5 + 8 + 9 + 8 + 5 + 8 + 68 = 179 bytes.
    for (uint64_t b : c.bytes) total += b;
    {
        testing::internal::CaptureStderr();
        Record r = make_record(c.n);
        // A create that succeeds writes nothing to stderr.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(host_runtime_bytes_allocated() - bytes_before, total);
        EXPECT_EQ(r->n, c.n);
        EXPECT_EQ(r->initialized, 0);
        const std::vector<RecordBuffer> buffers = buffers_of(*r);
        ASSERT_EQ(buffers.size(), c.bytes.size());
        for (size_t k = 0; k < buffers.size(); ++k) {
            SCOPED_TRACE(buffers[k].name);
            // A buffer of 0 bytes gets no allocation at all, so its pointer is null.
            if (c.bytes[k] == 0) {
                EXPECT_EQ(buffers[k].data, nullptr);
                continue;
            }
            ASSERT_NE(buffers[k].data, nullptr);
            const auto* bytes = static_cast<const uint8_t*>(buffers[k].data);
            for (uint64_t b = 0; b < c.bytes[k]; ++b) ASSERT_EQ(bytes[b], 0) << "byte " << b;
        }
    }
    // The record was released at the end of the block above, so allocated bytes and live
    // allocations are back where they began.
    EXPECT_EQ(host_runtime_bytes_allocated(), bytes_before);
    EXPECT_EQ(host_runtime_live_allocations(), live_before);
}

// Sizes per kind, traced for n17, which has two groups. FP16 weights take 2 * 17 = 34 bytes. FP4
// codes, two to a byte, take ceil(17 / 2) = 9. INT2 codes, four to a byte, take ceil(17 / 4) = 5.
// One float scale per group takes 4 * 2 = 8, and a float compensation per element takes 4 * 17 =
// 68.
INSTANTIATE_TEST_SUITE_P(
    Counts, BufferSizes,
    testing::Values(SizeCase{"n0", 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                    SizeCase{"n1", 1, {2, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 4}},
                    SizeCase{"n16", 16, {32, 8, 4, 8, 4, 4, 4, 8, 4, 4, 4, 64}},
                    SizeCase{"n17", 17, {34, 9, 8, 9, 8, 5, 8, 9, 8, 5, 8, 68}},
                    SizeCase{"n33", 33, {66, 17, 12, 17, 12, 9, 12, 17, 12, 9, 12, 132}}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.id); });

// ---- failures ----------------------------------------------------------------------------

struct NegativeCase {
    const char* id;
    int32_t n;
    const char* w_fp16_bytes;  // 2 * (2^64 + n) mod 2^64
    friend void PrintTo(const NegativeCase& c, std::ostream* os) { *os << c.id; }
};

class NegativeCount : public testing::TestWithParam<NegativeCase> {};

// The first request, for the FP16 weights, fails with no injected failure. Its size is the
// negative count's 2 * n wrapped to 64 bits, and nothing is left allocated.
TEST_P(NegativeCount, FirstRequestFailsWithTheWrappedSize) {
    const size_t live_before = host_runtime_live_allocations();
    const AllocationMessage msg = parse_message(create_expecting_failure(GetParam().n));
    EXPECT_EQ(msg.name, "w_fp16");
    EXPECT_EQ(msg.bytes, GetParam().w_fp16_bytes);
    EXPECT_EQ(msg.error_text, allocation_error_text());
    EXPECT_EQ(host_runtime_live_allocations(), live_before);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // not left pending
}

// For -1, 2 * (2^64 - 1) mod 2^64 = 2^64 - 2. For INT32_MIN, 2 * (2^64 - 2^31) mod 2^64 = 2^64 -
// 2^32.
INSTANTIATE_TEST_SUITE_P(Counts, NegativeCount,
                         testing::Values(NegativeCase{"minus1", -1, "18446744073709551614"},
                                         NegativeCase{"minus17", -17, "18446744073709551582"},
                                         NegativeCase{"int_min", INT32_MIN, "18446744069414584320"}),
                         [](const testing::TestParamInfo<NegativeCase>& info) { return std::string(info.param.id); });

// With n = 17 the seventh request is m_int2_scales, 4 bytes for each of two groups. The six
// buffers allocated before it must all be freed.
TEST(RecordCreate, FailureAtSeventhBufferFreesTheSixBefore) {
    const size_t live_before = host_runtime_live_allocations();
    const size_t bytes_before = host_runtime_bytes_allocated();
    host_runtime_fail_nth_malloc(7);
    const std::string text = create_expecting_failure(17);
    host_runtime_fail_nth_malloc(0);
    EXPECT_EQ(text, "compact_eft_adam: cudaMalloc m_int2_scales (8 B) failed: " + allocation_error_text() + "\n");
    EXPECT_EQ(host_runtime_live_allocations(), live_before);
    EXPECT_EQ(host_runtime_bytes_allocated(), bytes_before);
    // The failure is not left pending for the next call into the runtime.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Releasing a null record, and an n0 record whose buffers are all null, must leave no runtime
// error pending.
TEST(RecordDestroy, NullAndEmptyRecordsAreHarmless) {
    compact_eft_adam_destroy(nullptr);
    Record empty = make_record(0);
    ASSERT_NE(empty, nullptr);
    empty.reset();
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(RecordCreate, RecordsAreIndependentAllocations) {
    const size_t live_before = host_runtime_live_allocations();
    Record a = make_record(100);
    Record b = make_record(100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Each record takes twelve allocations of its own, and releasing one frees only its twelve.
    EXPECT_EQ(host_runtime_live_allocations() - live_before, 24u);
    EXPECT_NE(a->w_fp16, b->w_fp16);
    a.reset();
    EXPECT_EQ(host_runtime_live_allocations() - live_before, 12u);
}

// ---- memory figures and version ------------------------------------------------------------

struct MemoryCase {
    const char* id;
    int64_t n;
    double fp32, compact;
    friend void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.id; }
};

class MemoryInfo : public testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryInfo, WritesTheThreeFigures) {
    // Each figure starts at -1, so a figure the call leaves unwritten fails its check.
    double fp32 = -1, compact = -1, savings = -1;
    compact_eft_adam_memory_info(GetParam().n, &fp32, &compact, &savings);
    // The expected figures are 16 bytes per element in FP32 and 13.25 compact. For n4 that is 4 *
    // 16 = 64 and 4 * 13.25 = 53.
    EXPECT_EQ(fp32, GetParam().fp32);
    EXPECT_EQ(compact, GetParam().compact);
    // 1 - 13.25 / 16 = 0.171875, so 17.1875 percent. It is expected for every count, even 0 and
    // negative ones.
    EXPECT_EQ(savings, 17.1875);
}

// 2^53 + 1 has no exact double. The expected figures are those of 2^53, its nearest double with
// ties to even, times 16 and 13.25.
INSTANTIATE_TEST_SUITE_P(Counts, MemoryInfo,
                         testing::Values(MemoryCase{"n4", 4, 64.0, 53.0}, MemoryCase{"n0", 0, 0.0, 0.0},
                                         MemoryCase{"minus4", -4, -64.0, -53.0},
                                         MemoryCase{"beyond_53_bits", (int64_t{1} << 53) + 1,
                                                    16.0 * 9007199254740992.0, 13.25 * 9007199254740992.0}),
                         [](const testing::TestParamInfo<MemoryCase>& info) { return std::string(info.param.id); });

TEST(Version, IsTheFixedTextAtAStableAddress) {
    const char* first = kestravine_compact_eft_version();
    EXPECT_STREQ(first, "Kestravine CompactEFT 1.0");
    // A second call must return the same pointer, not merely equal text.
    EXPECT_EQ(kestravine_compact_eft_version(), first);
}

}  // namespace
