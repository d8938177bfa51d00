// The compact state's codebooks, written out from the format rather than taken
// from the device tables they judge.
#pragma once

namespace kv_test {

// FP4 level of each code 0..14.
inline constexpr float kFp4Levels[15] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f, 6.0f,
                                         -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
// INT2 level of each code 0..3, and the thresholds of z that raise the code by one.
inline constexpr float kInt2Levels[4] = {-1.0f, -0.3333f, 0.3333f, 1.0f};
inline constexpr float kInt2Thresholds[3] = {-0.6667f, 0.0f, 0.6667f};

// A group's largest magnitude is taken as at least this before it sets a scale.
inline constexpr float kScaleFloor = 1e-12f;
// FP4 scale = largest magnitude / 6, as a multiplication.
inline constexpr float kFp4ScaleFactor = 0.16666667f;

}  // namespace kv_test
