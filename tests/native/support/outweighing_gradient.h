// One element's gradient far larger than the 1 of the others in its quantisation
// group: the cases both compact suites step through, and what the other weights of
// the group must keep to at every step.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace kv_test {

struct OutweighingCase {
    const char* id;
    float gradient;  // of the large element; the others' is 1
    friend void PrintTo(const OutweighingCase& c, std::ostream* os) { *os << c.id; }
};

// From ordinary to the largest finite float32. Below 1e8 or so times larger the other
// moments of the group are still told apart from zero; from 1e20 on g * g overflows
// and the gradient is not applied.
inline auto outweighing_cases() {
    return testing::Values(OutweighingCase{"g1e1", 1e1f}, OutweighingCase{"g1e5", 1e5f},
                           OutweighingCase{"g1e10", 1e10f}, OutweighingCase{"g1e15", 1e15f},
                           OutweighingCase{"g3e18", 3e18f}, OutweighingCase{"g5e18", 5e18f},
                           OutweighingCase{"g1e19", 1e19f}, OutweighingCase{"g1_8e19", 1.8e19f},
                           OutweighingCase{"g1e20", 1e20f}, OutweighingCase{"g3_4e38", 3.4e38f});
}

inline std::string outweighing_case_name(const testing::TestParamInfo<OutweighingCase>& info) {
    return info.param.id;
}

// No weight but the large one's moved further than 10 lr in the step (Adam's steps
// are about lr this early) or reached the end of the FP16 range.
inline testing::AssertionResult others_stay_near(const std::vector<float>& before,
                                                 const std::vector<float>& after, int large, float lr) {
    for (size_t i = 0; i < after.size(); ++i) {
        if (static_cast<int>(i) == large) continue;
        if (!(std::fabs(after[i] - before[i]) <= 10.0f * lr))
            return testing::AssertionFailure()
                   << "element " << i << " moved from " << before[i] << " to " << after[i];
        if (!(std::fabs(after[i]) < 65504.0f))
            return testing::AssertionFailure() << "element " << i << " reached " << after[i];
    }
    return testing::AssertionSuccess();
}

}  // namespace kv_test
