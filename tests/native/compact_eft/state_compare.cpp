#include "state_compare.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "library_handle.h"
#include "support/float_bits.h"

std::vector<unsigned> unpack_fp4(const uint8_t* data, int n) {
    std::vector<unsigned> codes(n);
    for (int i = 0; i < n; ++i) codes[i] = i % 2 == 0 ? data[i / 2] & 0x0F : data[i / 2] >> 4;
    return codes;
}

std::vector<unsigned> unpack_int2(const uint8_t* data, int n) {
    std::vector<unsigned> codes(n);
    for (int i = 0; i < n; ++i) codes[i] = (data[i / 4] >> (2 * (i % 4))) & 0x3;
    return codes;
}

::testing::AssertionResult floats_match(const char* what, const float* got, const float* want, int count) {
    for (int i = 0; i < count; ++i) {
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

::testing::AssertionResult codes_match(const char* what, const std::vector<unsigned>& got,
                                       const std::vector<unsigned>& want) {
    for (size_t i = 0; i < want.size(); ++i) {
        if (got[i] != want[i]) {
            return ::testing::AssertionFailure() << what << " code of element " << i << ": got " << got[i]
                                                 << ", want " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult state_matches(const compact_eft_adam_state& lib, const ref::State& want) {
    const int n = want.n;
    const int groups = want.groups;
    if (lib.n != n) return ::testing::AssertionFailure() << "record n " << lib.n << ", want " << n;

    std::vector<uint16_t> fp16(n);
    if (n > 0) std::memcpy(fp16.data(), lib.w_fp16, 2 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (fp16[i] != want.w_fp16[i]) {
            return ::testing::AssertionFailure() << "w_fp16[" << i << "]: got 0x" << std::hex << fp16[i]
                                                 << ", want 0x" << want.w_fp16[i];
        }
    }
    const struct {
        const char* name;
        std::vector<unsigned> got;
        const std::vector<unsigned>& want;
    } codes[] = {
        {"w_res_data", unpack_fp4(lib.w_res_data, n), want.w_code},
        {"m_fp4_data", unpack_fp4(lib.m_fp4_data, n), want.m_fp4},
        {"m_int2_data", unpack_int2(lib.m_int2_data, n), want.m_int2},
        {"v_fp4_data", unpack_fp4(lib.v_fp4_data, n), want.v_fp4},
        {"v_int2_data", unpack_int2(lib.v_int2_data, n), want.v_int2},
    };
    for (const auto& c : codes) {
        if (auto r = codes_match(c.name, c.got, c.want); !r) return r;
    }
    const struct {
        const char* name;
        const float* got;
        const std::vector<float>& want;
        int count;
    } floats[] = {
        {"w_res_scales", lib.w_res_scales, want.w_scale, groups},
        {"m_fp4_scales", lib.m_fp4_scales, want.m_fp4_scale, groups},
        {"m_int2_scales", lib.m_int2_scales, want.m_int2_scale, groups},
        {"v_fp4_scales", lib.v_fp4_scales, want.v_fp4_scale, groups},
        {"v_int2_scales", lib.v_int2_scales, want.v_int2_scale, groups},
        {"eft_comp", lib.eft_comp, want.comp, n},
    };
    for (const auto& f : floats) {
        if (auto r = floats_match(f.name, f.got, f.want.data(), f.count); !r) return r;
    }
    return ::testing::AssertionSuccess();
}
