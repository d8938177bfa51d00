// Completing the warp-level calls of one round, once every live lane of a warp
// waits in one or at the block barrier: the lanes waiting with one mask form one
// collective, which is checked against its members and then exchanges its
// words. Lanes at the barrier stay where they are; the block releases them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <host_runtime/cuda_host.h>

namespace host_runtime::detail {

constexpr int kWarpLanes = 32;
constexpr uint32_t kAllLanes = 0xffffffffu;

struct WarpCall {
    WarpOp op;
    const char* name;  // as the kernel wrote it, e.g. "__shfl_xor_sync"
    unsigned mask;
    unsigned word;
    int lane_arg;  // source lane, delta or xor mask; the line of a barrier
    int width;
    const char* file = nullptr;  // where a barrier is written
};

struct WarpRound {
    uint32_t absent = 0;   // lanes past the end of the block
    uint32_t exited = 0;
    uint32_t waiting = 0;  // lanes whose `calls` entry is pending
    uint32_t at_barrier = 0;  // those of them waiting at the block barrier
    WarpCall calls[kWarpLanes];
    unsigned results[kWarpLanes];
};

struct CollectiveFault {
    int lane;
    std::string what;  // e.g. "__shfl_sync(mask=0xffffffff) reads lane 17, which has exited"
};

// The call as a diagnostic names it: "__shfl_sync(mask=0xffffffff)",
// "__syncthreads() at reduce.cuh:41".
std::string describe(const WarpCall& call);

// Whether two lanes wait at the same barrier, as written in the source.
bool same_barrier(const WarpCall& a, const WarpCall& b);

// The lane a shuffle of `lane` reads (its own lane when the source lies outside
// its segment), following the device's rules for each kind and `width`.
int shuffle_source(const WarpCall& call, int lane);

// Fills `results` of every lane waiting in a warp-level call, or returns the
// first misuse found.
std::optional<CollectiveFault> resolve_round(WarpRound& round);

// The common round: all 32 lanes of the warp wait in the same kind of call
// with one width, and their masks split the warp into well-formed collectives
// that read only their own members. Nothing there is a misuse, so the results
// come straight from the words: fills `results` and returns true. Any other
// round is left untouched for resolve_round, which finds its fault.
bool resolve_whole_warp_round(WarpRound& round);

}  // namespace host_runtime::detail
