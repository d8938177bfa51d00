// Tells AddressSanitizer about stack switches between a warp's lanes and their
// scheduler; without ASan these compile to nothing.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define HOST_RUNTIME_ASAN_FIBERS 1
#endif

namespace host_runtime::detail {

struct StackBounds {
    const void* bottom = nullptr;
    size_t size = 0;
};

// Before switching to the stack `to`. Pass a null `fake_stack_save` when the
// current stack is left for good (a lane that ends).
inline void sanitizer_start_switch(void** fake_stack_save, const StackBounds& to) {
#if defined(HOST_RUNTIME_ASAN_FIBERS)
    __sanitizer_start_switch_fiber(fake_stack_save, to.bottom, to.size);
#else
    (void)fake_stack_save;
    (void)to;
#endif
}

// First thing after arriving on a stack; `from` receives the stack just left.
inline void sanitizer_finish_switch(void* fake_stack_save, StackBounds* from) {
#if defined(HOST_RUNTIME_ASAN_FIBERS)
    __sanitizer_finish_switch_fiber(fake_stack_save, from ? &from->bottom : nullptr, from ? &from->size : nullptr);
#else
    (void)fake_stack_save;
    (void)from;
#endif
}

}  // namespace host_runtime::detail
