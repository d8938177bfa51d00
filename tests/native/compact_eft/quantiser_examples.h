// Worked examples of the group quantisers, one table that the device-function
// tests and the library tests both run: the quantisers coding a group directly,
// and the library coding a first moment set to the same values (with beta1 = 0
// the new first moment is the gradient itself).
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

struct QuantiserExample {
    const char* id;
    std::vector<float> x;
    std::vector<unsigned> fp4_codes;   // empty: not checked
    uint32_t fp4_scale_bits;
    // INT2 coding x itself. The library codes the remainder after FP4, which is x
    // only where every FP4 level is 0: there it is checked through the library too.
    std::vector<unsigned> int2_codes;  // empty: not checked
    uint32_t int2_scale_bits;
    friend void PrintTo(const QuantiserExample& c, std::ostream* os) { *os << c.id; }
};

const std::vector<QuantiserExample>& quantiser_examples();

// A gradient that is not finite is never applied, so such a group reaches the
// first moment's quantisers only through the device functions.
bool reaches_the_library(const QuantiserExample& c);

// Every FP4 level of the example is 0, so its remainder after FP4 is x itself.
bool remainder_is_input(const QuantiserExample& c);
