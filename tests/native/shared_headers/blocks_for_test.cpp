// The block count of a launch, in the two widths the libraries use: the compact EFT
// library's 32-bit count, whose sum wraps so that the runtime refuses what no
// launch can serve, and the EFT library's 64-bit one, exact for every int count.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "kestravine/platform.cuh"

namespace {

struct GridCase {
    const char* id;
    int32_t n;
    unsigned blocks_32_bit;  // (n + 255) / 256 with the sum wrapping in 32 bits, as unsigned
    unsigned blocks_64_bit;  // (n + 255) / 256 in 64 bits, as unsigned
    friend void PrintTo(const GridCase& c, std::ostream* os) { *os << c.id; }
};

class BlocksFor : public testing::TestWithParam<GridCase> {};

TEST_P(BlocksFor, GivesEachWidthsGrid) {
    const GridCase& c = GetParam();
    EXPECT_EQ(kv::blocks_for<int32_t>(c.n, 256), c.blocks_32_bit);
    EXPECT_EQ(kv::blocks_for<int64_t>(c.n, 256), c.blocks_64_bit);
}

// Block counts above 2^31 - 1, the grid limit, are refused by the runtime.
INSTANTIATE_TEST_SUITE_P(
    Counts, BlocksFor,
    testing::Values(GridCase{"n0", 0, 0, 0}, GridCase{"n1", 1, 1, 1}, GridCase{"n256", 256, 1, 1},
                    GridCase{"n257", 257, 2, 2},
                    // the largest count a 32-bit launch serves
                    GridCase{"n2p31_minus_256", 2147483392, 8388607, 8388607},
                    // the sum wraps to -2^31: -8388608 blocks
                    GridCase{"n2p31_minus_255", 2147483393, 4286578688u, 8388608},
                    // the sum wraps to -2147483394: -8388607 blocks
                    GridCase{"int32_max", INT32_MAX, 4286578689u, 8388608},
                    GridCase{"minus1", -1, 0, 0}, GridCase{"minus256", -256, 0, 0}, GridCase{"minus257", -257, 0, 0},
                    // -745 / 256 truncates to -2 in either width
                    GridCase{"minus1000", -1000, 4294967294u, 4294967294u},
                    GridCase{"int32_min", INT32_MIN, 4286578689u, 4286578689u}),
    [](const testing::TestParamInfo<GridCase>& info) { return std::string(info.param.id); });

}  // namespace
