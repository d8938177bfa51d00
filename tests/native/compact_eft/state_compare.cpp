/*
 * Turns each buffer of a library record into one 32-bit entry per element, or per group for
 * scales, and compares it with the same buffer of the reference state or of another record.
 * entries_of reads FP16 bits, unpacked codes or float bits according to the buffer's layout.
 * as_entries gives the reference's vectors the same form, and reference_entries pairs them by
 * buffer name. entries_match compares code entries exactly and float entries through floats_match,
 * so a NaN matches any NaN. state_matches and records_match stop at the first buffer that differs
 * and report it.
 */
#include "state_compare.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "library_handle.h"
#include "support/float_bits.h"

// Two codes to a byte, with the even element in the low nibble. Byte 0x3A gives element 0 the code
// 0xA and element 1 the code 0x3.
std::vector<unsigned> unpack_fp4(const uint8_t* data, int n) {
    std::vector<unsigned> codes(n);
    for (int i = 0; i < n; ++i) codes[i] = i % 2 == 0 ? data[i / 2] & 0x0F : data[i / 2] >> 4;
    return codes;
}

std::vector<unsigned> unpack_int2(const uint8_t* data, int n) {
    std::vector<unsigned> codes(n);
    // Four codes to a byte, with element i at bits 2 * (i % 4). Byte 0xE4 gives codes 0, 1, 2 and
    // 3 to elements 0 to 3.
    for (int i = 0; i < n; ++i) codes[i] = (data[i / 4] >> (2 * (i % 4))) & 0x3;
    return codes;
}

::testing::AssertionResult floats_match(const char* what, const float* got, const float* want, int count) {
    for (int i = 0; i < count; ++i) {
        // Bits are compared, so +0 and -0 differ; only NaN payloads are ignored.
        const bool same = kv_test::bits_of(got[i]) == kv_test::bits_of(want[i]) || (std::isnan(got[i]) && std::isnan(want[i]));
        if (!same) {
            return ::testing::AssertionFailure() << what << "[" << i << "]: got " << got[i] << " (0x" << std::hex
                                                 << kv_test::bits_of(got[i]) << "), want " << want[i] << " (0x"
                                                 << kv_test::bits_of(want[i]) << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

namespace {

using kv::compact_state::Layout;

bool holds_floats(Layout layout) { return layout == Layout::GroupScales || layout == Layout::FloatPerElement; }

// What a buffer means, one entry per element (per group for scales): FP16 bits,
// codes or float bits. Bits that belong to no element are not read.
std::vector<uint32_t> entries_of(const RecordBuffer& b, int n) {
    const int groups = (n + 15) / 16;
    const auto* data = static_cast<const uint8_t*>(b.data);
    std::vector<uint32_t> entries;
    switch (b.layout) {
        case Layout::Fp16PerElement:
            entries.resize(n);
            // Each FP16 value is two bytes, low byte first.
            for (int i = 0; i < n; ++i) entries[i] = data[2 * i] | data[2 * i + 1] << 8;
            break;
        case Layout::Fp4Codes: {
            const std::vector<unsigned> codes = unpack_fp4(data, n);
            entries.assign(codes.begin(), codes.end());
            break;
        }
        case Layout::Int2Codes: {
            const std::vector<unsigned> codes = unpack_int2(data, n);
            entries.assign(codes.begin(), codes.end());
            break;
        }
        case Layout::GroupScales:
        case Layout::FloatPerElement: {
            const auto* floats = static_cast<const float*>(b.data);
            // Scales give one entry per group, ceil(n / 16), and compensations give one per
            // element.
            entries.resize(b.layout == Layout::GroupScales ? groups : n);
            for (size_t k = 0; k < entries.size(); ++k) entries[k] = kv_test::bits_of(floats[k]);
            break;
        }
        // No compact EFT buffer has this layout. The test fails and the entries stay empty.
        case Layout::ErrorFeedbackCodes:
            ADD_FAILURE() << b.name << ": a compact EFT record holds no error-feedback codes";
            break;
    }
    return entries;
}

template <class T>
std::vector<uint32_t> as_entries(const std::vector<T>& values) {
    // Floats enter by their bit patterns, as entries_of gives them; FP16 bits and codes enter by
    // value.
    std::vector<uint32_t> entries(values.size());
    for (size_t k = 0; k < values.size(); ++k) {
        if constexpr (std::is_same_v<T, float>)
            entries[k] = kv_test::bits_of(values[k]);
        else
            entries[k] = values[k];
    }
    return entries;
}

// The reference's entries of the buffer `name`, as entries_of gives the record's;
// none for a buffer the reference does not know.
std::optional<std::vector<uint32_t>> reference_entries(const ref::State& s, const std::string& name) {
    // Names must match those buffers_of gives. A name with no entry here makes state_matches
    // report the buffer rather than skip it.
    if (name == "w_fp16") return as_entries(s.w_fp16);
    if (name == "w_res_data") return as_entries(s.w_code);
    if (name == "w_res_scales") return as_entries(s.w_scale);
    if (name == "m_fp4_data") return as_entries(s.m_fp4);
    if (name == "m_fp4_scales") return as_entries(s.m_fp4_scale);
    if (name == "m_int2_data") return as_entries(s.m_int2);
    if (name == "m_int2_scales") return as_entries(s.m_int2_scale);
    if (name == "v_fp4_data") return as_entries(s.v_fp4);
    if (name == "v_fp4_scales") return as_entries(s.v_fp4_scale);
    if (name == "v_int2_data") return as_entries(s.v_int2);
    if (name == "v_int2_scales") return as_entries(s.v_int2_scale);
    if (name == "eft_comp") return as_entries(s.comp);
    return std::nullopt;
}

// Entry by entry, bit for bit; for float buffers any NaN matches any NaN.
::testing::AssertionResult entries_match(const RecordBuffer& b, const std::vector<uint32_t>& got,
                                         const std::vector<uint32_t>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << b.name << ": " << got.size() << " entries, want " << want.size();
    // Float entries are turned back into floats so that floats_match can apply its NaN rule.
    if (holds_floats(b.layout)) {
        std::vector<float> got_floats(got.size()), want_floats(want.size());
        std::memcpy(got_floats.data(), got.data(), 4 * got.size());
        std::memcpy(want_floats.data(), want.data(), 4 * want.size());
        return floats_match(b.name, got_floats.data(), want_floats.data(), static_cast<int>(got.size()));
    }
    for (size_t i = 0; i < want.size(); ++i) {
        if (got[i] != want[i]) {
            return ::testing::AssertionFailure() << b.name << " entry of element " << i << ": got 0x" << std::hex
                                                 << got[i] << ", want 0x" << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult state_matches(const compact_eft_adam_state& lib, const ref::State& want) {
    const int n = want.n;
    if (lib.n != n) return ::testing::AssertionFailure() << "record n " << lib.n << ", want " << n;
    // Every buffer of the record must have a reference counterpart. A reference vector that no
    // record buffer names is not compared.
    for (const RecordBuffer& b : buffers_of(lib)) {
        const std::optional<std::vector<uint32_t>> expected = reference_entries(want, b.name);
        if (!expected) return ::testing::AssertionFailure() << b.name << ": the reference holds no such buffer";
        // The record is read with the reference's n, which was checked equal just above.
        if (auto r = entries_match(b, entries_of(b, n), *expected); !r) return r;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult records_match(const compact_eft_adam_state& got, const compact_eft_adam_state& want) {
    if (got.n != want.n) return ::testing::AssertionFailure() << "record n " << got.n << ", want " << want.n;
    const std::vector<RecordBuffer> got_buffers = buffers_of(got), want_buffers = buffers_of(want);
    // Buffers are paired by position, and each is read with its own record's layout and count.
    for (size_t k = 0; k < got_buffers.size(); ++k) {
        const RecordBuffer& b = got_buffers[k];
        if (auto r = entries_match(b, entries_of(b, got.n), entries_of(want_buffers[k], want.n)); !r) return r;
    }
    return ::testing::AssertionSuccess();
}
