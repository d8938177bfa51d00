/*
 * Builds host reference quantisations of one group. FP4 sets the scale to the group's largest
 * magnitude times 1/6 and rounds each scaled, clamped value to the nearest codebook level. INT2
 * uses the largest magnitude itself as the scale and counts the thresholds at or below each scaled
 * value. Every step goes through the flushed-denormal helpers, so results round and flush as that
 * arithmetic does.
 */
#include "group_quant_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "codebooks.h"
#include "flush_to_zero.h"

namespace kv_test {

namespace {

// NaN when every element is NaN; NaN elements are passed over otherwise.
float abs_max(const std::vector<float>& x) {
    // Starting at NaN lets the first non-NaN element replace it, since fmax returns the other
    // operand. An empty group also gives NaN, which the scale floor then replaces.
    float a = std::numeric_limits<float>::quiet_NaN();
    for (float v : x) a = ftz::max(a, std::fabs(ftz::flush(v)));
    return a;
}

// The level nearest y, the larger one on a tie; distances in double are exact
// wherever a tie is possible.
unsigned nearest_fp4_code(float y) {
    static const std::vector<unsigned> ascending = [] {
        std::vector<unsigned> codes(15);
        for (unsigned c = 0; c < 15; ++c) codes[c] = c;
        std::sort(codes.begin(), codes.end(), [](unsigned a, unsigned b) { return kFp4Levels[a] < kFp4Levels[b]; });
        return codes;
    }();
    unsigned best = 0;
    double best_distance = std::numeric_limits<double>::infinity();
    for (unsigned c : ascending) {
        const double distance = std::fabs(static_cast<double>(y) - kFp4Levels[c]);
        // With levels visited in ascending order, <= lets the later, larger level win a tie, so
        // 0.25 maps to 0.5 rather than 0. A NaN y never passes the test and keeps code 0.
        if (distance <= best_distance) {
            best = c;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace

Fp4Group fp4_quantise(const std::vector<float>& x) {
    Fp4Group q;
    q.scale = ftz::mul(ftz::max(abs_max(x), kScaleFloor), kFp4ScaleFactor);
    const float r = ftz::rcp(q.scale);
    for (float v : x) {
        const float y = ftz::min(ftz::max(ftz::mul(v, r), -6.0f), 6.0f);
        const unsigned code = nearest_fp4_code(y);
        q.codes.push_back(code);
        q.levels.push_back(kFp4Levels[code]);
    }
    return q;
}

Int2Group int2_quantise(const std::vector<float>& e) {
    Int2Group q;
    q.scale = ftz::max(abs_max(e), kScaleFloor);
    const float r = ftz::rcp(q.scale);
    for (float v : e) {
        const float z = ftz::mul(v, r);
        // A NaN z gets code 3; otherwise z = 0 passes two thresholds and gets code 2.
        unsigned code = 3;
        if (!std::isnan(z)) {
            code = 0;
            for (float threshold : kInt2Thresholds) code += threshold <= z ? 1 : 0;
        }
        q.codes.push_back(code);
    }
    return q;
}

}  // namespace kv_test
