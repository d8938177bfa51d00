#include "warp_collectives.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace host_runtime::detail {
namespace {

uint32_t bit(int lane) { return uint32_t{1} << lane; }

// The lanes of a bit set, lowest first: `for (int lane : Lanes{bits})`.
struct Lanes {
    uint32_t bits;
    struct Iterator {
        uint32_t rest;
        int operator*() const { return __builtin_ctz(rest); }
        Iterator& operator++() {
            rest &= rest - 1;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return rest != other.rest; }
    };
    Iterator begin() const { return {bits}; }
    Iterator end() const { return {0}; }
};

bool is_shuffle(WarpOp op) {
    return op == WarpOp::shfl || op == WarpOp::shfl_up || op == WarpOp::shfl_down || op == WarpOp::shfl_xor;
}

bool valid_width(int width) { return width >= 1 && width <= kWarpLanes && (width & (width - 1)) == 0; }

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// "<call> <problem>", charged to `lane`.
__attribute__((format(printf, 3, 4))) CollectiveFault fault(int lane, const WarpCall& call, const char* format, ...) {
    char problem[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(problem, sizeof problem, format, args);
    va_end(args);
    return {lane, describe(call) + " " + problem};
}

}  // namespace

std::string describe(const WarpCall& call) {
    char text[160];
    if (call.op == WarpOp::barrier)
        std::snprintf(text, sizeof text, "%s() at %s:%d", call.name, base_name(call.file), call.lane_arg);
    else if (call.op == WarpOp::activemask)
        std::snprintf(text, sizeof text, "%s()", call.name);
    else
        std::snprintf(text, sizeof text, "%s(mask=0x%08x)", call.name, call.mask);
    return text;
}

bool same_barrier(const WarpCall& a, const WarpCall& b) {
    return a.lane_arg == b.lane_arg && (a.file == b.file || std::strcmp(a.file, b.file) == 0);
}

int shuffle_source(const WarpCall& call, int lane) {
    const int segment_start = lane & ~(call.width - 1);
    const int segment_end = segment_start + call.width - 1;
    const int arg = call.lane_arg & (kWarpLanes - 1);  // the device reads five bits
    switch (call.op) {
        case WarpOp::shfl: return segment_start + (arg & (call.width - 1));
        case WarpOp::shfl_up: return lane - arg >= segment_start ? lane - arg : lane;
        case WarpOp::shfl_down: return lane + arg <= segment_end ? lane + arg : lane;
        // Earlier segments are reachable; a later one gives the caller's own value.
        case WarpOp::shfl_xor: return (lane ^ arg) <= segment_end ? lane ^ arg : lane;
        default: return lane;
    }
}

// Explains why `group`, the lanes waiting with the mask of `lead`, is not a
// well-formed collective: a lane the mask names is gone or waits elsewhere.
CollectiveFault membership_fault(const WarpRound& round, int lead, uint32_t group) {
    const WarpCall& head = round.calls[lead];
    for (int member : Lanes{head.mask}) {
        if (round.absent & bit(member))
            return fault(lead, head, "names lane %d, which does not exist in this block", member);
        if (round.exited & bit(member)) return fault(lead, head, "names lane %d, which has exited", member);
        const WarpCall& other = round.calls[member];
        if ((group & bit(member)) == 0 || other.op != head.op)
            return fault(lead, head, "names lane %d, which is waiting in %s", member, describe(other).c_str());
    }
    return fault(lead, head, "is not a well-formed collective");  // unreachable: group == mask, one op
}

std::optional<CollectiveFault> resolve_round(WarpRound& round) {
    const uint32_t gone = round.exited | round.absent;

    const uint32_t in_warp_calls = round.waiting & ~round.at_barrier;

    // __activemask is no collective: it reports which lanes are there together.
    uint32_t at_activemask = 0;
    for (int lane : Lanes{in_warp_calls}) {
        const WarpCall& call = round.calls[lane];
        if (call.op == WarpOp::activemask) {
            at_activemask |= bit(lane);
            continue;
        }
        if ((call.mask & bit(lane)) == 0) return fault(lane, call, "leaves out the calling lane");
        if (is_shuffle(call.op) && !valid_width(call.width))
            return fault(lane, call, "has width %d, not a power of two from 1 to 32", call.width);
    }
    for (int lane : Lanes{at_activemask}) round.results[lane] = at_activemask;

    uint32_t pending = in_warp_calls & ~at_activemask;
    while (pending != 0) {
        const int lead = __builtin_ctz(pending);
        const WarpCall& head = round.calls[lead];
        uint32_t group = 0;
        bool one_op = true;
        for (int lane : Lanes{pending}) {
            if (round.calls[lane].mask != head.mask) continue;
            group |= bit(lane);
            one_op &= round.calls[lane].op == head.op;
        }

        // What a lane reads must come from a member that is still there; this
        // is checked first, as the more telling diagnostic.
        uint32_t votes = 0;
        for (int lane : Lanes{group}) {
            const WarpCall& call = round.calls[lane];
            if (!is_shuffle(call.op)) {
                if (call.word != 0) votes |= bit(lane);
                continue;
            }
            const int source = shuffle_source(call, lane);
            if (source != lane) {
                if (gone & bit(source)) return fault(lane, call, "reads lane %d, which has exited", source);
                if ((call.mask & bit(source)) == 0)
                    return fault(lane, call, "reads lane %d, which is not in the mask", source);
            }
            round.results[lane] = round.calls[source].word;
        }
        // Every lane the mask names must be waiting in this same call.
        if (group != head.mask || !one_op) return membership_fault(round, lead, group);
        if (head.op == WarpOp::ballot)
            for (int lane : Lanes{group}) round.results[lane] = votes;
        pending &= ~group;
    }
    return std::nullopt;
}

bool resolve_whole_warp_round(WarpRound& round) {
    if (round.waiting != kAllLanes || round.at_barrier != 0) return false;
    const WarpCall& first = round.calls[0];
    // The masks must split the warp into collectives: each holds its caller and
    // equals the mask of its lowest lane, and those lowest lanes' masks do not
    // overlap, so every lane a mask names waits with that same mask.
    uint32_t covered = 0;
    for (int lane = 0; lane < kWarpLanes; ++lane) {
        const WarpCall& call = round.calls[lane];
        if (call.op != first.op || call.width != first.width || (call.mask & bit(lane)) == 0) return false;
        const int lead = __builtin_ctz(call.mask);
        if (round.calls[lead].mask != call.mask) return false;
        if (lead == lane) {
            if (covered & call.mask) return false;
            covered |= call.mask;
        }
    }
    if (is_shuffle(first.op)) {
        if (!valid_width(first.width)) return false;
        for (int lane = 0; lane < kWarpLanes; ++lane) {
            const WarpCall& call = round.calls[lane];
            const int source = shuffle_source(call, lane);
            if ((call.mask & bit(source)) == 0) return false;
            round.results[lane] = round.calls[source].word;
        }
        return true;
    }
    if (first.op == WarpOp::ballot) {
        uint32_t votes = 0;
        for (int lane = 0; lane < kWarpLanes; ++lane)
            if (round.calls[lane].word != 0) votes |= bit(lane);
        for (int lane = 0; lane < kWarpLanes; ++lane) round.results[lane] = votes & round.calls[lane].mask;
        return true;
    }
    if (first.op == WarpOp::activemask) {
        for (unsigned& result : round.results) result = kAllLanes;
        return true;
    }
    return false;
}

}  // namespace host_runtime::detail
