// The compensated matrix product of the EFT kernel library (host build) against
// exact dot products: every element within the twice-float32-precision bound,
// ill-conditioned dot products up to 10^16 where float32 fails, shapes that are
// not multiples of the tile, K = 0, and no launch for an empty result.
#include <gtest/gtest.h>
#include <host_runtime/cuda_host.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "exact_sum.h"
#include "kestravine/eft_library.h"
#include "support/random_fills.h"

namespace {

// Bundles the shapes with both operands, stored row-major as m*k and k*n floats.
struct Matrices {
    int m, k, n;
    std::vector<float> a, b;  // row-major m x k and k x n
};

std::vector<float> product(const Matrices& x) {
    // Every element starts as NaN, so one the library leaves unwritten shows.
    std::vector<float> c(size_t(x.m) * x.n, std::numeric_limits<float>::quiet_NaN());
    // EXPECT rather than ASSERT, since gtest's ASSERT macros work only in functions returning
    // void.
    EXPECT_EQ(eft_matmul(x.a.data(), x.b.data(), c.data(), x.m, x.k, x.n), cudaSuccess);
    return c;
}

eft_test::Reference exact_element(const Matrices& x, int i, int j) {
    // Row i of A starts at i*k, and column j of B starts at j with stride n. For k = 3 and n = 4,
    // element (1, 2) uses a[3..6) with b[2], b[6] and b[10].
    return eft_test::exact_dot(&x.a[size_t(i) * x.k], &x.b[size_t(j)], size_t(x.k), size_t(x.n));
}

// Largest error over the elements, as a multiple of each element's bound.
double worst_bound_ratio(const Matrices& x, const std::vector<float>& c) {
    double worst = 0.0;
    for (int i = 0; i < x.m; ++i)
        for (int j = 0; j < x.n; ++j) {
            const eft_test::Reference ref = exact_element(x, i, j);
            const double err = std::fabs(double(c[size_t(i) * x.n + j]) - ref.exact);
            const double bound = eft_test::compensated_bound(ref, size_t(x.k));
            // A zero bound means the exact value and the sum of |terms| are both zero, so any
            // nonzero error counts as infinitely over the bound.
            worst = std::fmax(worst, bound > 0.0 ? err / bound : (err > 0.0 ? INFINITY : 0.0));
        }
    return worst;
}

// Exponents from -8 to 8 spread the entries over many binades, so the dot products mix magnitudes.
Matrices random_matrices(int m, int k, int n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> exponent(-8, 8);
    Matrices x{m, k, n, std::vector<float>(size_t(m) * k), std::vector<float>(size_t(k) * n)};
    for (float& v : x.a) v = kv_test::random_float(rng, exponent(rng));
    for (float& v : x.b) v = kv_test::random_float(rng, exponent(rng));
    return x;
}

// ---- shapes ----------------------------------------------------------------------------------

struct ShapeCase {
    int m, k, n;
    friend void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.m << "x" << c.k << "x" << c.n; }
};

class MatmulShape : public testing::TestWithParam<ShapeCase> {};

// A ratio of at most 1 means every element, including those at tile edges, is within its own
// compensated bound. Any element left as NaN fails too.
TEST_P(MatmulShape, EveryElementIsWrittenWithinTheBound) {
    const ShapeCase& s = GetParam();
    const Matrices x = random_matrices(s.m, s.k, s.n, 17);
    const std::vector<float> c = product(x);
    EXPECT_LE(worst_bound_ratio(x, c), 1.0);
}

// The shapes include single elements, sizes one below and above 32 and 64, exact multiples, long
// inner sizes and thin results.
INSTANTIATE_TEST_SUITE_P(Shapes, MatmulShape,
                         testing::Values(ShapeCase{1, 1, 1}, ShapeCase{1, 257, 1}, ShapeCase{31, 33, 32},
                                         ShapeCase{33, 31, 65}, ShapeCase{32, 32, 32}, ShapeCase{64, 64, 64},
                                         ShapeCase{65, 255, 3}, ShapeCase{3, 1000, 97}, ShapeCase{257, 7, 1},
                                         ShapeCase{1, 5, 300}, ShapeCase{100, 96, 100}),
                         [](const auto& info) {
                             const ShapeCase& s = info.param;
                             return std::to_string(s.m) + "x" + std::to_string(s.k) + "x" + std::to_string(s.n);
                         });

// ---- ill-conditioned dot products ----------------------------------------------------------------

class IllConditionedDot : public testing::TestWithParam<double> {};

// Five seeds each plant an ill-conditioned pair into otherwise random 33x1000x31 operands. The
// element holding the pair must meet the bound, as must all the others.
TEST_P(IllConditionedDot, IsWithinTheBoundInsideATiledProductWhereFloat32Fails) {
    const double condition = GetParam();
    const int m = 33, k = 1000, n = 31;
    int float32_failures = 0;
    for (uint64_t seed = 1; seed <= 5; ++seed) {
        // Row 0 of A and column 0 of B hold the ill-conditioned pair; the rest is random.
        Matrices x = random_matrices(m, k, n, seed);
        const auto [row, column] = eft_test::ill_conditioned_dot(size_t(k), condition, seed);
        for (int t = 0; t < k; ++t) {
            // a[t] walks row 0 of A, and b[t * n] walks column 0 of B.
            x.a[size_t(t)] = row[size_t(t)];
            x.b[size_t(t) * n] = column[size_t(t)];
        }
        const std::vector<float> c = product(x);
        const eft_test::Reference ref = exact_element(x, 0, 0);
        const double bound = eft_test::compensated_bound(ref, size_t(k));
        float plain = 0.0f;
        // A left-to-right float32 dot product of the same pair gives the error that the
        // compensated result is measured against.
        for (int t = 0; t < k; ++t) plain += row[size_t(t)] * column[size_t(t)];
        const double err = std::fabs(double(c[0]) - ref.exact), plain_err = std::fabs(double(plain) - ref.exact);
        std::printf("[ figures  ] dot K=%d condition %.1e: error %.2e (bound %.2e), float32 %.2e\n", k,
                    ref.condition(), err, bound, plain_err);
        EXPECT_LE(err, bound) << "seed " << seed;
        EXPECT_LE(worst_bound_ratio(x, c), 1.0) << "seed " << seed;
        // The comparison adds 1 for each seed where float32 misses the compensated bound.
        float32_failures += plain_err > bound;
    }
    // From condition 1e4 up, at least four of the five seeds must defeat float32. At condition 1
    // nothing is required of it.
    if (condition >= 1e4) {
        EXPECT_GE(float32_failures, 4);
    }
}

INSTANTIATE_TEST_SUITE_P(Conditions, IllConditionedDot, testing::Values(1.0, 1e4, 1e8, 1e12, 1e16),
                         [](const auto& info) { return "condition_" + std::to_string(int(std::log10(info.param))); });

// ---- empty dimensions ------------------------------------------------------------------------------

using Matmul = testing::Test;

TEST_F(Matmul, InnerSizeZeroWritesZerosWithoutReadingTheOperands) {
    std::vector<float> c(size_t(37) * 5, std::numeric_limits<float>::quiet_NaN());
    // With k = 0 each element is an empty sum. Null operand pointers are passed to show they are
    // never dereferenced.
    ASSERT_EQ(eft_matmul(nullptr, nullptr, c.data(), 37, 0, 5), cudaSuccess);
    for (float v : c) ASSERT_EQ(v, 0.0f);
}

TEST_F(Matmul, EmptyResultLaunchesNothingAndTouchesNothing) {
    const unsigned long long launches = host_runtime_launch_count();
    // m = 0 or n = 0 gives an empty result. Null pointers must be accepted and no launch recorded.
    EXPECT_EQ(eft_matmul(nullptr, nullptr, nullptr, 0, 4, 3), cudaSuccess);
    EXPECT_EQ(eft_matmul(nullptr, nullptr, nullptr, 3, 4, 0), cudaSuccess);
    EXPECT_EQ(eft_matmul(nullptr, nullptr, nullptr, 0, 0, 0), cudaSuccess);
    EXPECT_EQ(host_runtime_launch_count(), launches);
}

TEST_F(Matmul, RefusesNegativeSizesAndMissingPointers) {
    float a = 1.0f, b = 1.0f, c = 0.0f;
    EXPECT_EQ(eft_matmul(&a, &b, &c, -1, 1, 1), cudaErrorInvalidValue);
    EXPECT_EQ(eft_matmul(&a, &b, &c, 1, -1, 1), cudaErrorInvalidValue);
    EXPECT_EQ(eft_matmul(&a, nullptr, &c, 1, 1, 1), cudaErrorInvalidValue);
    EXPECT_EQ(eft_matmul(&a, &b, nullptr, 1, 1, 1), cudaErrorInvalidValue);
    // c stays 0 after every rejected call.
    EXPECT_EQ(c, 0.0f);
}

TEST_F(Matmul, InfinityAndNanComeOutAsAPlainDotProductGivesThem) {
    Matrices x = random_matrices(2, 40, 2, 3);
    // Making B non-negative keeps the infinity in row 0 from meeting an infinity of the other
    // sign.
    for (float& v : x.b) v = std::fabs(v);
    x.a[5] = std::numeric_limits<float>::infinity();        // row 0
    // The offset 40 + 7 lands in row 1, because k = 40, so both elements of that row must come out
    // NaN.
    x.a[40 + 7] = std::numeric_limits<float>::quiet_NaN();  // row 1
    const std::vector<float> c = product(x);
    EXPECT_EQ(c[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(c[1], std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(c[2]) && std::isnan(c[3]));
}

}  // namespace
