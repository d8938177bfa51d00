// Group quantisation of per-element values: 16 consecutive elements share one
// float32 scale and are coded as 4-bit FP4 or 2-bit INT2 indices into small
// codebooks.
//
// One GPU thread handles one element; the 16 threads of a group are one half of
// a warp (element i runs on lane i mod 32) and talk only by warp exchange. All 32
// lanes of a warp that holds an element take part (WholeWarp), so every exchange
// names the whole warp, a constant the compiler sees, and needs no convergence
// check. In the last warp of a launch a lane past the end works on a copy of the
// last element (mirrored_element): a duplicate of a value of its group changes no
// group maximum, and such a lane stores nothing. So the bits of a last byte that
// belong to no element hold the last element's code again.
//
// Each source unit that includes this header gets its own private copy of the
// codebooks in constant memory. The kernels decode levels arithmetically (a
// per-lane index into constant memory serialises the warp); the tables stay the
// reference that fp4_rebuild, fp4_levels_of, int2_level_of and int2_level_at
// reproduce.
#pragma once

#include <cmath>
#include <cstdint>

#include "kestravine/platform.cuh"

// FP4 levels indexed by code: codes 0-7 the non-negative levels ascending, codes
// 8-14 the negative levels descending. Code 15 is never written.
static __constant__ float FP4_CODEBOOK[15] = {
    0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f,
    -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f,
};

// INT2 levels indexed by code; the inner two are the float nearest 0.3333, not a
// third, and there is no zero level.
static __constant__ float INT2_CODEBOOK[4] = {-1.0f, -0.3333f, 0.3333f, 1.0f};

namespace kv::group_quant {

constexpr int GROUP_SIZE = 16;
// Least group absolute maximum a scale is made from: an all-zero group still
// gets a usable, non-zero scale.
constexpr float ABSMAX_FLOOR = 1e-12f;
// The float nearest one sixth: an FP4 scale is a multiplication, never a division.
constexpr float FP4_SCALE_FACTOR = 0.16666667f;
constexpr float FP4_MAX = 6.0f;
// The float nearest 0.6667 (not two thirds).
constexpr float INT2_THRESHOLD = 0.6667f;

// ---- thread arrangement ----------------------------------------------------------

// Element of the calling thread: consecutive half-warps take consecutive groups,
// lane i mod 32 of its warp. Needs blockDim.x to be a multiple of 32 (every launch
// uses 256), so that no warp straddles two blocks.
__device__ __forceinline__ int thread_element_index() {
    return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
}

// Lane set of a warp whose 32 lanes all take part; `present` is false for a lane
// past the end of the last warp.
struct WholeWarp {
    static constexpr unsigned mask = 0xFFFFFFFFu;
    bool present;
};

// The element a thread of a WholeWarp works on: its own, or the last one (n - 1)
// for a lane past the end. Requires n > 0.
__device__ __forceinline__ int mirrored_element(int i, int n) { return i < n ? i : n - 1; }

// Where element i's entries lie: its group (scale index), its FP4 byte, its INT2
// byte. Loads and stores use the same unsigned forms, so they share one address.
__device__ __forceinline__ unsigned group_of(int i) { return static_cast<unsigned>(i) >> 4; }
__device__ __forceinline__ unsigned fp4_byte(int i) { return static_cast<unsigned>(i) >> 1; }
__device__ __forceinline__ unsigned int2_byte(int i) { return static_cast<unsigned>(i) >> 2; }

// The value v of the lane whose index differs from the caller's in `bit`, a lane of
// the same group. Every thread of the warp must call it.
__device__ __forceinline__ unsigned from_partner(unsigned v, int bit) {
    return __shfl_xor_sync(WholeWarp::mask, v, bit);
}

// ---- group absolute maximum ------------------------------------------------------

// Largest |x| of the group, NaN ignored unless every element is NaN; every thread
// of the group gets the same value. Butterfly over lane bits 3, 2, 1, 0.
__device__ __forceinline__ float group_abs_max(float x, WholeWarp) {
    float a = fmaxf(fabsf(x), fabsf(__shfl_xor_sync(WholeWarp::mask, x, 8)));
    for (int bit = 4; bit >= 1; bit >>= 1) a = fmaxf(a, __shfl_xor_sync(WholeWarp::mask, a, bit));
    return a;
}

// The maxima of two quantities at once. In the first exchange each lane trades the
// quantity it does not keep (lanes with bit 3 clear keep x, the others y), so the
// next three exchanges carry one word for both; a last one hands every lane the
// other quantity's maximum: 5 exchanges instead of 8. A maximum does not depend on
// the order in which it is taken, NaN ignored or not.
__device__ __forceinline__ void group_abs_max2(float& x, float& y, WholeWarp) {
    const bool upper = (threadIdx.x & 8u) != 0;
    const float keep = upper ? y : x;
    const float give = upper ? x : y;
    float a = fmaxf(fabsf(keep), fabsf(__shfl_xor_sync(WholeWarp::mask, give, 8)));
    for (int bit = 4; bit >= 1; bit >>= 1) a = fmaxf(a, __shfl_xor_sync(WholeWarp::mask, a, bit));
    const float other = __shfl_xor_sync(WholeWarp::mask, a, 8);
    x = upper ? other : a;
    y = upper ? a : other;
}

// Two quantities held crosswise: the lanes of a group's upper half (bit 3 of the lane
// set) hold (y, x) as (first, second) where the lower half holds (x, y). Then the
// first exchange of a butterfly pairs each lane's `second` with its partner's
// `first` of the same quantity, and no lane has to select what to send or keep: the
// whole pass over both quantities takes no selection but the one that sets the pair
// up and the byte order that undoes it when the codes are stored. Position 0 of a
// group lies in the lower half, so its scales come in order.
__device__ __forceinline__ bool crosswise_lane() { return (threadIdx.x & 8u) != 0; }

// byte_perm selector of a crosswise pair's code word (first's byte in bits 0-7,
// second's in 16-23) that puts x's byte into bits 0-7 and y's into 16-23: 0x0200 in
// order, 0x0002 crosswise (bytes 1 and 3 of the result are not used).
__device__ __forceinline__ unsigned pair_order() { return crosswise_lane() ? 0x0002u : 0x0200u; }

// The selector of a pair held in order everywhere; it costs no instruction.
constexpr unsigned IN_ORDER = 0x3210u;

__device__ __forceinline__ unsigned put_in_order(unsigned bytes, unsigned order) {
    return order == IN_ORDER ? bytes : byte_perm(bytes, 0u, order);
}

// Group maxima of a crosswise pair: first's maximum into `first`, second's into
// `second`; 5 exchanges, as group_abs_max2.
__device__ __forceinline__ void group_abs_max_crosswise(float& first, float& second, WholeWarp) {
    float a = fmaxf(fabsf(first), fabsf(__shfl_xor_sync(WholeWarp::mask, second, 8)));
    for (int bit = 4; bit >= 1; bit >>= 1) a = fmaxf(a, __shfl_xor_sync(WholeWarp::mask, a, bit));
    first = a;
    second = __shfl_xor_sync(WholeWarp::mask, a, 8);
}

// ---- levels ---------------------------------------------------------------------------

// fma(scale, FP4_CODEBOOK[code], base) for the code in bits 4-7 of `nibble` (the
// other bits are ignored), without a table lookup. Every level is an FP16 value
// whose low byte is zero, so one byte permutation of two constant words picks the
// top byte of its magnitude: entry k of 0, 0.5, 1, 1.5, 2, 3, 4, 6 for magnitude
// index k (code k for codes 0-7, code - 7 for the negative codes 8-14), entry 0 (a
// zero byte) below it. The level's sign goes onto the scale, an exact negation.
// Code 15 (never written) reads as 0.
__device__ __forceinline__ float fp4_rebuild(float scale, unsigned nibble, float base) {
    const bool negative = (nibble & 0x80u) != 0;
    const unsigned selector = (nibble + ((nibble & 0x80u) >> 3)) & 0x70u;  // magnitude index k in bits 4-6
    const unsigned bits = byte_perm(0x3E3C3800u, 0x46444240u, selector);   // |level| as FP16, over a zero byte
    const float magnitude = __half2float(half_from_bits(static_cast<unsigned short>(bits)));
    return fmaf(negative ? -scale : scale, magnitude, base);
}

// FP4_CODEBOOK at element i's codes in three FP4 buffers (their bytes a, b, c, each
// holding i's code and its neighbour's), decoded together: three bytes' worth of
// work in one word costs about as much as one. The bytes go into one word, shifted
// so that i's codes lie in bits 4-7, 12-15 and 20-23 (the neighbours' in the nibbles
// between); the magnitude index of each then comes in one step for all three, and
// byte permutations of two constant words give the magnitudes as FP16 values, as
// in fp4_rebuild. The sign bits (bits 7, 15, 23) are moved onto the FP16 values'
// sign bits: a negative level is never 0, so no -0 arises. Codes 15 are never
// written (one would read as -0 and could spill into the next code's index).
struct Fp4Levels {
    float a, b, c;
};

__device__ __forceinline__ Fp4Levels fp4_levels_of(unsigned byte_a, unsigned byte_b, unsigned byte_c, int i) {
    const unsigned shift = ~(static_cast<unsigned>(i) << 2) & 4u;  // 4 - 4 * (i & 1)
    const unsigned x = (byte_a | byte_b << 8 | byte_c << 16) << shift;
    // Magnitude index k: the code, plus one for a negative code (code - 7 = (code + 1) & 7).
    const unsigned k = (x + ((x & 0x808080u) >> 3)) & 0x707070u;
    const unsigned ab = byte_perm(0x3E3C3800u, 0x46444240u, k);       // |a| in bits 0-15, |b| in 16-31
    const unsigned bc = byte_perm(0x3E3C3800u, 0x46444240u, k >> 8);  // |b| in bits 0-15, |c| in 16-31
    const unsigned x8 = x << 8;                                       // signs of a and c at bits 15 and 31
    const unsigned a = ab | (x8 & 0x8000u);
    const unsigned b_c = (bc | (x & 0x8000u)) | (x8 & 0x80000000u);
    return {__half2float(half_from_bits(static_cast<unsigned short>(a))),
            __half2float(half_from_bits(static_cast<unsigned short>(b_c))),
            __half2float(half_from_bits(static_cast<unsigned short>(b_c >> 16)))};
}

// INT2_CODEBOOK[code]: codes 0 and 3 are -1 and 1, codes 1 and 2 -0.3333 and 0.3333.
__device__ __forceinline__ float int2_level_of(unsigned code) {
    const unsigned magnitude = ((code + 1u) & 2u) != 0 ? 0x3EAAA64Cu : 0x3F800000u;
    return bits_float(magnitude | (code < 2u ? 0x80000000u : 0u));
}

// INT2_CODEBOOK at element i's code in an INT2 byte, from the byte shifted so that
// the code lies in bits 30-31 (the codes of lower elements below it): adding 1 to the
// code sets bit 31 exactly for the inner codes 1 and 2, and bit 31 of the code itself,
// clear for the negative codes 0 and 1, gives the sign. The shift is shared by every
// INT2 buffer read for the element.
__host__ __device__ __forceinline__ unsigned int2_top_shift(int i) {
    return 30u - (static_cast<unsigned>(i) << 1 & 6u);
}

__device__ __forceinline__ float int2_level_at(unsigned byte, unsigned top_shift) {
    const unsigned x = byte << top_shift;
    const bool inner = static_cast<int>(x + 0x40000000u) < 0;
    return bits_float((inner ? 0x3EAAA64Cu : 0x3F800000u) | (~x & 0x80000000u));
}

// ---- FP4 ----------------------------------------------------------------------------

struct Fp4Coded {
    float scale;    // the group's scale
    float level;    // FP4_CODEBOOK[code]: the element stands for scale * level
    unsigned code;  // 0..14
};

struct Fp4Level {
    float level;
    unsigned code;
};

// Nearest FP4 level of a clamped, scaled value y (|y| <= 6); a y on a midpoint takes
// the upper level, and -0 takes +0.
//
// No search. Scaled by 2^-14, the levels are FP16 values with a single significant
// bit: 0.5 is the subnormal 2^-15, and 1, 1.5, 2, 3, 4, 6 are the normals with one
// mantissa bit; so rounding the FP16 bits to that bit (adding half a step, masking)
// finds the nearest level, and the rounded bits over 2^9 are the magnitude index
// 0..7. The conversion to FP16 rounds toward minus infinity, which keeps every
// comparison with a midpoint exact (a midpoint is an FP16 value); subtracting the
// sign bit before rounding makes a tie go up in y: away from zero for y > 0, toward
// it for y < 0.
__device__ __forceinline__ Fp4Level fp4_level(float y) {
    const unsigned h = half_bits_round_down(y * 0x1p-14f);
    const unsigned rounded = (h + 0x100u - (h >> 15)) & 0x7E00u;  // |level| * 2^-14 as FP16
    const bool negative = y < -0.25f;  // a negative level; from -0.25 up the level is +0
    const unsigned k = rounded >> 9;
    // A negative level is never 0, so its sign can go onto the FP16 bits.
    const unsigned signed_level = negative ? rounded | 0x8000u : rounded;
    const float level = __half2float(half_from_bits(static_cast<unsigned short>(signed_level)));
    return {level * 16384.0f, negative ? k + 7u : k};
}

// Codes x against its group, whose absolute maximum is a; stores nothing.
__device__ __forceinline__ Fp4Coded fp4_quantise_by_max(float x, float a) {
    const float s = fmaxf(a, ABSMAX_FLOOR) * FP4_SCALE_FACTOR;
    const float r = kv::fast_rcp(s);
    // Clamped below only: |x| <= a and s is a / 6 up to a few roundings, so y stays
    // under 6.0001, which the level search takes to 6 as an upper clamp would. A NaN
    // y (x NaN, or x infinite and r = 0) becomes -6.
    const float y = fmaxf(x * r, -FP4_MAX);
    const Fp4Level l = fp4_level(y);
    return {s, l.level, l.code};
}

// Two values coded against their groups at once, as fp4_quantise_by_max codes each:
// the two FP16 words of the level search share one register, so the rounding, the
// magnitude index and the gathering of the codes for storing cost one instruction
// for both. `codes` holds x's code in bits 0-3 and y's in bits 16-19.
struct Fp4CodedTwo {
    float x_scale, x_level;
    float y_scale, y_level;
    unsigned codes;
};

__device__ __forceinline__ Fp4CodedTwo fp4_quantise_two_by_max(float x, float x_max, float y, float y_max) {
    const float xs = fmaxf(x_max, ABSMAX_FLOOR) * FP4_SCALE_FACTOR;
    const float ys = fmaxf(y_max, ABSMAX_FLOOR) * FP4_SCALE_FACTOR;
    const float x_scaled = fmaxf(x * kv::fast_rcp(xs), -FP4_MAX);  // clamped as in fp4_quantise_by_max
    const float y_scaled = fmaxf(y * kv::fast_rcp(ys), -FP4_MAX);
    const unsigned h = half_bits_round_down(x_scaled * 0x1p-14f) |
                       static_cast<unsigned>(half_bits_round_down(y_scaled * 0x1p-14f)) << 16;
    // fp4_level in both halves; no carry crosses from one half into the other.
    // The sign bits stay: the levels come out signed, a -0 (from -0.25 up to 0) made
    // +0 by adding +0 after the scaling.
    const unsigned rounded = (h + 0x01000100u - ((h >> 15) & 0x00010001u)) & 0xFE00FE00u;
    // The levels themselves are FP16 values too: scaled back in FP16, both at once.
    const unsigned levels = halves_times_16384(rounded);
    const float x_level = __half2float(half_from_bits(static_cast<unsigned short>(levels)));
    const float y_level = __half2float(half_from_bits(static_cast<unsigned short>(levels >> 16)));
    // The magnitude indices, plus 7 for a negative level (a -0 is none).
    const unsigned codes = (rounded >> 9 & 0x00070007u) + (kv::negative_halves(rounded) & 0x00070007u);
    return {xs, x_level, ys, y_level, codes};
}

// Codes x against its group; stores nothing.
__device__ __forceinline__ Fp4Coded fp4_quantise(float x, WholeWarp lanes) {
    return fp4_quantise_by_max(x, group_abs_max(x, lanes));
}

// Position 0 stores the scale; the thread of each even element stores the whole
// byte at `byte` (element i's FP4 byte): its own code low, the next element's high.
// Every thread of the warp must call this.
__device__ __forceinline__ void fp4_store_at(const Fp4Coded& q, WholeWarp lanes, int i, float* scale, uint8_t* byte) {
    if (lanes.present && (i & (GROUP_SIZE - 1)) == 0) *scale = q.scale;
    const unsigned other = from_partner(q.code, 1);
    if (lanes.present && (i & 1) == 0) *byte = static_cast<uint8_t>(q.code + (other << 4));
}

__device__ __forceinline__ void fp4_store(const Fp4Coded& q, WholeWarp lanes, int i, float* scales, uint8_t* data) {
    fp4_store_at(q, lanes, i, scales + group_of(i), data + fp4_byte(i));
}

// fp4_store for both values of an Fp4CodedTwo: one exchange carries both codes. For
// a crosswise pair (x, y) are (first, second) and `order` is pair_order; the scales
// are stored by position 0, which holds the pair in order. `x_byte` and `y_byte` are
// element i's FP4 bytes.
__device__ __forceinline__ void fp4_store_two_at(const Fp4CodedTwo& q, unsigned order, WholeWarp lanes, int i,
                                                 float* x_scale, uint8_t* x_byte, float* y_scale, uint8_t* y_byte) {
    if (lanes.present && (i & (GROUP_SIZE - 1)) == 0) {
        *x_scale = q.x_scale;
        *y_scale = q.y_scale;
    }
    const unsigned bytes = put_in_order(q.codes + (from_partner(q.codes, 1) << 4), order);
    if (lanes.present && (i & 1) == 0) {
        *x_byte = static_cast<uint8_t>(bytes);
        *y_byte = static_cast<uint8_t>(bytes >> 16);
    }
}

// The FP4 group quantiser: codes x, writes the group's scale and codes, returns
// the element's coding.
__device__ __forceinline__ Fp4Coded fp4_code_group(float x, WholeWarp lanes, int i, float* scales, uint8_t* data) {
    const Fp4Coded q = fp4_quantise(x, lanes);
    fp4_store(q, lanes, i, scales, data);
    return q;
}

// ---- INT2 ---------------------------------------------------------------------------

struct Int2Coded {
    float scale;    // the group's scale: its floored absolute maximum
    unsigned code;  // 0..3
};

// Each threshold belongs to the upper code; -0 gives 2 and NaN gives 3.
//
// The thresholds -INT2_THRESHOLD, 0 and INT2_THRESHOLD are evenly spaced, so the
// code is the floor of z over the spacing, plus 2. INT2_STEPS_PER_UNIT is the float
// for which the rounded product z * INT2_STEPS_PER_UNIT reaches +-1 exactly at
// z = +-INT2_THRESHOLD, rounding to nearest being symmetric: checked against the
// comparisons for every float z with |z| <= 1.0098 (a coded z is at most 1 up to
// the reciprocal's error). Capping the product at 1 from below through a negation
// makes NaN 1 (the largest code) as fmaxf(NaN, -1) is -1.
constexpr float INT2_STEPS_PER_UNIT = 0x1.7ffb16p+0f;

__device__ __forceinline__ unsigned int2_code(float z) {
    const float capped = -fmaxf(z * -INT2_STEPS_PER_UNIT, -1.0f);
    return static_cast<unsigned>(kv::floor_to_int(capped) + 2);
}

// Codes the residual e against its group, whose absolute maximum is a.
__device__ __forceinline__ Int2Coded int2_quantise_by_max(float e, float a) {
    const float t = fmaxf(a, ABSMAX_FLOOR);
    const float q = kv::fast_rcp(t);
    return {t, int2_code(e * q)};
}

// The codes of elements 4k..4k+3 gathered at element 4k in bit pairs 0-1 .. 6-7, in
// two exchanges: pairs first, then pairs of pairs. Codes may be packed several to a
// word, each in its own byte.
__device__ __forceinline__ unsigned int2_gather(unsigned codes) {
    const unsigned pair = codes + (from_partner(codes, 1) << 2);
    return pair + (from_partner(pair, 2) << 4);
}

// Stores the INT2 codings of two quantities at once (one exchange pair for both);
// `order` as for fp4_store_two_at (IN_ORDER for a pair held in order). `a_byte` and
// `b_byte` are element i's INT2 bytes.
__device__ __forceinline__ void int2_store_two_at(const Int2Coded& a, const Int2Coded& b, unsigned order,
                                                  WholeWarp lanes, int i, float* a_scale, uint8_t* a_byte,
                                                  float* b_scale, uint8_t* b_byte) {
    if (lanes.present && (i & (GROUP_SIZE - 1)) == 0) {
        *a_scale = a.scale;
        *b_scale = b.scale;
    }
    const unsigned bytes = put_in_order(int2_gather(a.code + (b.code << 16)), order);
    if (lanes.present && (i & 3) == 0) {
        *a_byte = static_cast<uint8_t>(bytes);
        *b_byte = static_cast<uint8_t>(bytes >> 16);
    }
}

__device__ __forceinline__ void int2_store_two(const Int2Coded& a, const Int2Coded& b, unsigned order, WholeWarp lanes,
                                               int i, float* a_scales, uint8_t* a_data, float* b_scales,
                                               uint8_t* b_data) {
    int2_store_two_at(a, b, order, lanes, i, a_scales + group_of(i), a_data + int2_byte(i), b_scales + group_of(i),
                      b_data + int2_byte(i));
}

// ---- reading codes and rebuilding values -------------------------------------------

__device__ __forceinline__ unsigned int2_code_at(const uint8_t* data, int i) {
    return (static_cast<unsigned>(data[int2_byte(i)]) >> (2 * (i & 3))) & 3u;
}

// The FP4 code of element i in bits 4-7, its byte shifted so; the other bits hold
// the neighbour's code, which fp4_rebuild ignores.
__device__ __forceinline__ unsigned fp4_code_high(const uint8_t* data, int i) {
    return static_cast<unsigned>(data[fp4_byte(i)]) << (4 - 4 * (i & 1));
}

// ---- Adam's two moments, each coded in a group of its own ---------------------------

// An element whose moment lies below a quarter of its group's FP4 scale has FP4 code
// 0 and is held by its INT2 level alone: a third or the whole of the group's largest
// FP4 remainder, whatever its own size, as INT2 has no zero level. Where one element
// outweighs the rest of its group by more than float32 resolves (about 2^24), that
// largest remainder is the big element's own rounding error, about 2^-24 of it, or
// zero where its FP4 coding happens to be exact. So a small element's first moment
// can come back as that rounding error, orders of magnitude above its value, while
// its second moment, coded against another group's remainder, comes back true; the
// step, their quotient, then has no bound. One gradient of 1e10 among gradients of 1 moved
// the other weights of its group by 100 lr in a step, one of 5e18 sent them to the
// end of the FP16 range.
//
// Adam's moments never leave the bound |m_t| <= C_t sqrt(v_t), where by Cauchy-Schwarz
// over the sums that make them
//     C_t^2 = (1 - beta1)^2 / (1 - beta2) * sum_{j < t} (beta1^2 / beta2)^j,
// and the bound carries over from step to step: a first moment within C_{t-1} times
// the root of the second gives one within C_t at the next. So each step holds the
// first moment it divides within MOMENT_BOUND_MARGIN * C_t times the root of the
// second moment it divides by. The margin leaves room for what the coding does to an
// element that its FP4 code resolves (either moment off by at most a third of its
// group's remainder scale, itself at most the FP4 scale: the quotient off by a factor
// of about 3.3), so an ordinary state is never changed, and the step of an element
// stays within a few times the largest one Adam takes.
constexpr double MOMENT_BOUND_MARGIN = 4.0;

// MOMENT_BOUND_MARGIN * C_t for step t, on the host; infinite (no bound) where C_t is
// undefined or the sum overflows: outside 0 <= beta1 < 1, 0 < beta2 < 1, t >= 1.
inline double first_moment_bound(float beta1, float beta2, int step) {
    const double b1 = beta1, b2 = beta2;
    if (!(b1 >= 0.0 && b1 < 1.0 && b2 > 0.0 && b2 < 1.0 && step >= 1)) return INFINITY;
    const double r = b1 * b1 / b2;
    const double sum = r == 1.0 ? step : (1.0 - std::pow(r, step)) / (1.0 - r);
    return MOMENT_BOUND_MARGIN * (1.0 - b1) * std::sqrt(sum / (1.0 - b2));
}

// m held within +-bound * root, where root is the square root of the second moment the
// step divides m by. Where the limit is NaN (an infinite bound, a zero root), m stays.
__device__ __forceinline__ float within_moment_bound(float m, float root, float bound) {
    const float limit = root * bound;
    return fminf(fmaxf(m, -limit), limit);
}

// ---- FP16 range ----------------------------------------------------------------------

// Largest finite FP16 value; every float from 65520 up rounds to infinity.
constexpr float HALF_MAX = 65504.0f;
constexpr float HALF_OVERFLOW = 65520.0f;

// x, or the largest FP16 value of x's sign when x would round to an infinite FP16
// value: a weight is never coded as infinity, whose residual would be infinite and
// would poison its group's scale. NaN stays NaN.
__device__ __forceinline__ float saturate_to_half_range(float x) {
    return fabsf(x) >= HALF_OVERFLOW ? copysignf(HALF_MAX, x) : x;
}

}  // namespace kv::group_quant
