// A lane's stack: an mmap'ed region with a guard page below it, registered
// with valgrind, made once per host thread for one of its 32 lane fibers.
#pragma once

#include <cstddef>

#include "sanitizer_fiber.h"

namespace host_runtime::detail {

class FiberStack {
public:
    FiberStack();
    ~FiberStack();
    FiberStack(const FiberStack&) = delete;
    FiberStack& operator=(const FiberStack&) = delete;

    void* top() const { return static_cast<char*>(usable_) + usable_size_; }
    size_t size() const { return usable_size_; }
    StackBounds bounds() const { return {usable_, usable_size_}; }
    // Whether `address` lies in the guard page, where an overrun faults.
    bool guard_holds(const void* address) const { return address >= mapping_ && address < usable_; }

private:
    void* mapping_ = nullptr;
    size_t mapping_size_ = 0;
    void* usable_ = nullptr;
    size_t usable_size_ = 0;
    unsigned valgrind_id_ = 0;
};

}  // namespace host_runtime::detail
