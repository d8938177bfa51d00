// Every test starts and ends with a healthy device: no sticky fault, no
// pending error in this thread, no armed failure injection.
#pragma once

#include <gtest/gtest.h>

#include <kestravine/platform.cuh>

class RuntimeTest : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset() {
        host_runtime_fail_nth_malloc(0);
        host_runtime_fail_nth_launch(0, cudaSuccess);
        cudaDeviceReset();
        cudaGetLastError();
    }
};
