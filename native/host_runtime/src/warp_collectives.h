// Completing the warp-level calls of one round, once every live lane of a warp
// waits in one: the lanes waiting with one mask form one collective, which is
// checked against its members and then exchanges its words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <host_runtime/cuda_host.h>

namespace host_runtime::detail {

constexpr int kWarpLanes = 32;

struct WarpCall {
    WarpOp op;
    const char* name;  // as the kernel wrote it, e.g. "__shfl_xor_sync"
    unsigned mask;
    unsigned word;
    int lane_arg;  // source lane, delta or xor mask
    int width;
};

struct WarpRound {
    uint32_t absent = 0;   // lanes past the end of the block
    uint32_t exited = 0;
    uint32_t waiting = 0;  // lanes whose `calls` entry is pending
    WarpCall calls[kWarpLanes];
    unsigned results[kWarpLanes];
};

struct CollectiveFault {
    int lane;
    std::string what;  // e.g. "__shfl_sync(mask=0xffffffff) reads lane 17, which has exited"
};

// The lane a shuffle of `lane` reads (its own lane when the source lies outside
// its segment), following the device's rules for each kind and `width`.
int shuffle_source(const WarpCall& call, int lane);

// Fills `results` of every waiting lane, or returns the first misuse found.
std::optional<CollectiveFault> resolve_round(WarpRound& round);

}  // namespace host_runtime::detail
