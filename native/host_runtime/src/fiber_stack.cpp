/*
 * Maps each lane stack as one anonymous region and makes its lowest page inaccessible, so the
 * usable part sits above a guard page. On failure the constructor unmaps what it mapped and throws
 * std::bad_alloc.
 */
#include "fiber_stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define HOST_RUNTIME_VALGRIND 1
#endif

namespace host_runtime::detail {
namespace {

#if defined(HOST_RUNTIME_ASAN_FIBERS)
constexpr size_t kStackBytes = size_t{1} << 20;  // instrumented frames are larger
#else
// 256 KiB per lane. MAP_NORESERVE reserves no swap up front, so pages are only committed when a
// lane touches them.
constexpr size_t kStackBytes = size_t{256} << 10;
#endif

size_t page_size() {
    // Read once and reused for every stack.
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

FiberStack::FiberStack() {
    const size_t guard = page_size();
    // With 4 KiB pages, the mapping is 4096 + 262144 = 266240 bytes.
    mapping_size_ = guard + kStackBytes;
    mapping_ = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw std::bad_alloc();
    }
    // Stacks grow down: an overflow runs into the guard page and faults at once.
    if (mprotect(mapping_, guard, PROT_NONE) != 0) {
        munmap(mapping_, mapping_size_);
        mapping_ = nullptr;
        throw std::bad_alloc();
    }
    usable_ = static_cast<char*>(mapping_) + guard;
    usable_size_ = kStackBytes;
#if defined(HOST_RUNTIME_VALGRIND)
    // The id is kept so the destructor can deregister the same range.
    valgrind_id_ = VALGRIND_STACK_REGISTER(usable_, static_cast<char*>(usable_) + usable_size_);
#endif
}

FiberStack::~FiberStack() {
    if (mapping_ == nullptr) return;
#if defined(HOST_RUNTIME_VALGRIND)
    VALGRIND_STACK_DEREGISTER(valgrind_id_);
#endif
    // Unmaps the guard and the stack together, starting from the base of the mapping.
    munmap(mapping_, mapping_size_);
}

}  // namespace host_runtime::detail
