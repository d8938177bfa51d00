/*
 * Builds the fixed table of worked quantiser examples once and hands it out by reference, together
 * with two predicates that pick examples out of it. Each example holds an input group and the FP4
 * and INT2 codes and scale bits it must produce. An empty code list means that quantiser's codes
 * are not compared for the example, though both scales always are.
 */
#include "quantiser_examples.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/float_bits.h"

namespace {

// In int2_thresholds the INT2 scale is 1.0, so kT codes as 3 and -kT as 1, while the floats just
// short of them, nextafter(kT, 0) and nextafter(-kT, -1), code as 2 and 0.
constexpr float kT = 0.6667f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

const std::vector<QuantiserExample>& quantiser_examples() {
    using kv_test::bits_of;
    // Groups with no usable maximum (all_zero, all_nan) get this floor FP4 scale instead of zero.
    // Its bits are taken from the float product at run time rather than written out.
    static const uint32_t fp4_floor_scale = bits_of(1e-12f * 0.16666667f);
    // Static, so the vector is built on first call and every caller gets the same object. In the
    // worked examples the FP4 scale is the group maximum times 0.16666667 and the INT2 scale is
    // the maximum itself (worked_int2: 0.02 * 0.16666667 and 0.02).
    static const std::vector<QuantiserExample> examples = {
        QuantiserExample{"worked_fp4", {0.6f, -0.3f, 0.05f, -0.6f}, {7, 12, 1, 14}, 0x3DCCCCCEu, {}, bits_of(0.6f)},
        QuantiserExample{"worked_int2", {0.02f, -0.01f, 0.0f, 0.0066f}, {}, bits_of(0.02f * 0.16666667f),
                         {3, 1, 2, 2}, bits_of(0.02f)},
        // Max 6 gives scale 1.0: y is the input; a midpoint takes the upper level.
        QuantiserExample{"fp4_midpoints",
                         {6.0f, 0.25f, -0.25f, 0.75f, -0.75f, 1.25f, -1.25f, 1.75f, -1.75f, 2.5f, -2.5f, 3.5f, -3.5f,
                          5.0f, -5.0f, -0.0f},
                         {7, 1, 0, 2, 8, 3, 9, 4, 10, 5, 11, 6, 12, 7, 13, 0},
                         0x3F800000u,
                         {},
                         bits_of(6.0f)},
        QuantiserExample{"fp4_just_below_midpoints",
                         {6.0f, std::nextafter(0.25f, 0.0f), std::nextafter(-0.25f, -1.0f), std::nextafter(1.25f, 0.0f),
                          std::nextafter(-1.25f, -2.0f), std::nextafter(5.0f, 0.0f), std::nextafter(-5.0f, -6.0f),
                          -6.0f},
                         {7, 0, 8, 2, 10, 6, 14, 14},
                         0x3F800000u,
                         {},
                         bits_of(6.0f)},
        // Max 1 gives INT2 scale 1.0: z is the input; a threshold takes the upper code.
        QuantiserExample{"int2_thresholds",
                         {1.0f, kT, -kT, 0.0f, -0.0f, std::nextafter(kT, 0.0f), std::nextafter(-kT, -1.0f), -1.0f,
                          std::nextafter(0.0f, -1.0f) * 1e30f, 1e-30f},
                         {},
                         bits_of(1.0f * 0.16666667f),
                         {3, 3, 1, 2, 2, 2, 0, 0, 1, 2},
                         0x3F800000u},
        QuantiserExample{"all_zero", std::vector<float>(16, 0.0f), std::vector<unsigned>(16, 0), fp4_floor_scale,
                         std::vector<unsigned>(16, 2), 0x2B8CBCCCu},
        QuantiserExample{"all_nan", std::vector<float>(16, kNaN), std::vector<unsigned>(16, 14), fp4_floor_scale,
                         std::vector<unsigned>(16, 3), 0x2B8CBCCCu},
        QuantiserExample{"nan_ignored_by_maximum", {kNaN, 0.6f, -0.3f}, {14, 7, 12}, 0x3DCCCCCEu, {3, 3, 1},
                         bits_of(0.6f)},
    };
    return examples;
}

// True only when every input is finite. In this table that drops all_nan and
// nan_ignored_by_maximum. The large negative entry of int2_thresholds, a tiny float times 1e30,
// stays finite.
bool reaches_the_library(const QuantiserExample& c) {
    return std::all_of(c.x.begin(), c.x.end(), [](float v) { return std::isfinite(v); });
}

// True only for an example with FP4 codes, all of them 0. Code 0 is the zero level (-0.25 rounds
// up to it in fp4_midpoints), so the remainder equals the input. Here only all_zero qualifies;
// worked_int2 has no FP4 codes.
bool remainder_is_input(const QuantiserExample& c) {
    return !c.fp4_codes.empty() &&
           std::all_of(c.fp4_codes.begin(), c.fp4_codes.end(), [](unsigned code) { return code == 0; });
}
