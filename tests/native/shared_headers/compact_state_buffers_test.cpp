// The table of the compact state's buffers: every buffer there, in record order,
// with its name, element type and layout, and the byte count of each layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "kestravine/compact_state_buffers.h"

namespace {

using kv::compact_state::Layout;

// ---- byte counts ---------------------------------------------------------------------------

struct BytesCase {
    const char* id;
    int32_t n;  // widened by sign extension, as the libraries do
    // Expected bytes per layout: 2 and 4 per element for fp16 and float; half and a quarter of a
    // byte per element, rounded up, for the codes (17 gives 9 and 5); 4 per started group of 16
    // for the scales (17 gives 8); and 1.5 per element, rounded up, for error feedback (17 gives
    // 26).
    uint64_t fp16, floats, fp4, int2, scales, error_feedback;
    friend void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.id; }
};

class BufferBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(BufferBytes, EachLayoutRoundsUpByItself) {
    const BytesCase& c = GetParam();
    // Sign extension turns -1 into 2^64 - 1 elements, the count the minus1 row is worked for.
    const auto count = static_cast<uint64_t>(static_cast<int64_t>(c.n));
    EXPECT_EQ(kv::compact_state::buffer_bytes(Layout::Fp16PerElement, count), c.fp16);
    EXPECT_EQ(kv::compact_state::buffer_bytes(Layout::FloatPerElement, count), c.floats);
    EXPECT_EQ(kv::compact_state::buffer_bytes(Layout::Fp4Codes, count), c.fp4);
    EXPECT_EQ(kv::compact_state::buffer_bytes(Layout::Int2Codes, count), c.int2);
    EXPECT_EQ(kv::compact_state::buffer_bytes(Layout::GroupScales, count), c.scales);
    EXPECT_EQ(kv::compact_state::buffer_bytes(Layout::ErrorFeedbackCodes, count), c.error_feedback);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, BufferBytes,
    testing::Values(BytesCase{"n0", 0, 0, 0, 0, 0, 0, 0}, BytesCase{"n1", 1, 2, 4, 1, 1, 4, 2},
                    BytesCase{"n16", 16, 32, 64, 8, 4, 4, 24}, BytesCase{"n17", 17, 34, 68, 9, 5, 8, 26},
                    BytesCase{"n1000", 1000, 2000, 4000, 500, 250, 252, 1500},
                    BytesCase{"int32_max", INT32_MAX, 4294967294u, 8589934588u, 1073741824u, 536870912u,
                              536870912u, 3221225471u},
                    // 2^64 - 1 elements: the per-element sizes wrap to sizes no allocation
                    // meets; the rounded-up ones wrap to 0
                    BytesCase{"minus1", -1, 18446744073709551614u, 18446744073709551612u, 0, 0, 0,
                              9223372036854775807u}),
    [](const testing::TestParamInfo<BytesCase>& info) { return std::string(info.param.id); });

// ---- the table -----------------------------------------------------------------------------

struct Record {
    // One pointer member per buffer, declared by expanding the buffer-list macro with the field
    // macro; the later tests reach them as r.w_fp16 and so on.
    KV_COMPACT_STATE_BUFFERS(KV_COMPACT_STATE_FIELD)
};

// What one visit reports. entry_bytes comes from sizeof(*field), so the element type is checked
// through its size, and operator<< prints a mismatch readably.
struct Visited {
    std::string name;
    size_t entry_bytes;
    Layout layout;
    bool operator==(const Visited& o) const {
        return name == o.name && entry_bytes == o.entry_bytes && layout == o.layout;
    }
    friend std::ostream& operator<<(std::ostream& os, const Visited& v) {
        return os << v.name << " (" << v.entry_bytes << "-byte entries, layout " << static_cast<int>(v.layout) << ")";
    }
};

TEST(CompactStateBuffers, ListsTheElevenBuffersInRecordOrder) {
    Record r{};
    std::vector<Visited> visited;
    // The walk returns true only when every visit returns true.
    EXPECT_TRUE(kv::compact_state::each_buffer(r, [&](const char* name, auto*& field, Layout layout) {
        visited.push_back({name, sizeof(*field), layout});
        return true;
    }));
    const std::vector<Visited> want = {
        {"w_fp16", 2, Layout::Fp16PerElement}, {"w_res_data", 1, Layout::Fp4Codes},
        {"w_res_scales", 4, Layout::GroupScales}, {"m_fp4_data", 1, Layout::Fp4Codes},
        {"m_fp4_scales", 4, Layout::GroupScales}, {"m_int2_data", 1, Layout::Int2Codes},
        {"m_int2_scales", 4, Layout::GroupScales}, {"v_fp4_data", 1, Layout::Fp4Codes},
        {"v_fp4_scales", 4, Layout::GroupScales}, {"v_int2_data", 1, Layout::Int2Codes},
        {"v_int2_scales", 4, Layout::GroupScales}};
    EXPECT_EQ(visited, want);
}

// A visit gets the record's own field, so it can set it.
TEST(CompactStateBuffers, VisitsTheRecordsOwnFields) {
    Record r{};
    std::vector<char> targets(11);
    size_t k = 0;
    kv::compact_state::each_buffer(r, [&](const char*, auto*& field, Layout) {
        // Each visit points its field at the next slot of targets, so the k-th field visited must
        // end up holding &targets[k]; a visit given a copy would leave the zero-initialised
        // record's pointers null.
        field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(&targets[k++]);
        return true;
    });
    const void* fields[] = {r.w_fp16,      r.w_res_data,  r.w_res_scales, r.m_fp4_data,
                            r.m_fp4_scales, r.m_int2_data, r.m_int2_scales, r.v_fp4_data,
                            r.v_fp4_scales, r.v_int2_data, r.v_int2_scales};
    // Matching addresses in declaration order show both that the walk wrote to the record itself
    // and that it visits fields in the record's own order.
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(fields[i], &targets[i]) << "field " << i;
}

// The walk ends at the first visit that returns false, as an allocation failure ends
// the creation of a record.
TEST(CompactStateBuffers, StopsAtTheFirstFalse) {
    Record r{};
    std::vector<std::string> visited;
    EXPECT_FALSE(kv::compact_state::each_buffer(r, [&](const char* name, auto*&, Layout) {
        visited.push_back(name);
        // Returning false on the third visit ends the walk there and makes each_buffer return
        // false, so exactly three names are seen.
        return visited.size() < 3;
    }));
    EXPECT_EQ(visited, (std::vector<std::string>{"w_fp16", "w_res_data", "w_res_scales"}));
}

}  // namespace
