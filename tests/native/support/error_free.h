// The error-free transformations the references are written with: a sum or a
// product of two numbers as the rounded result plus the exact rounding error.
// Plain operators, so a float reference rounds in float and a double one in
// double; the flushed-denormal forms are in flush_to_zero.h.
#pragma once

#include <cmath>

namespace kv_test {

template <class T>
struct Pair {
    T value, error;
};

// Knuth's TwoSum: any order of magnitudes.
template <class T>
Pair<T> two_sum(T a, T b) {
    const T s = a + b;
    const T bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// Dekker's FastTwoSum: |a| >= |b| or a == 0.
template <class T>
Pair<T> fast_two_sum(T a, T b) {
    const T s = a + b;
    return {s, b - (s - a)};
}

// The product and its error, exact by one fused multiply-add.
template <class T>
Pair<T> two_product(T a, T b) {
    const T p = a * b;
    return {p, std::fma(a, b, -p)};
}

}  // namespace kv_test
