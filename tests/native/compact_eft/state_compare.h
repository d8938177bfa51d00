// Bit-exact comparison of a library record with the reference state.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "kestravine/compact_eft_state.h"
#include "reference.h"

// Per-element codes of a packed buffer; bits that belong to no element are not read.
std::vector<unsigned> unpack_fp4(const uint8_t* data, int n);
std::vector<unsigned> unpack_int2(const uint8_t* data, int n);

// Every FP16 weight, code, scale and compensation of the record equals the reference's.
::testing::AssertionResult state_matches(const compact_eft_adam_state& lib, const ref::State& want);

// Every FP16 weight, code, scale and compensation of `got` equals that of `want`.
::testing::AssertionResult records_match(const compact_eft_adam_state& got, const compact_eft_adam_state& want);

// The two float arrays agree bit for bit (any NaN matches any NaN).
::testing::AssertionResult floats_match(const char* what, const float* got, const float* want, int count);
