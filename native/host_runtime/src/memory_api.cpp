// Device memory is host memory: cudaMalloc, cudaFree, cudaMemset, cudaMemcpy
// with the runtime's rules, plus the allocation counters and failure injection.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "default_stream.h"
#include "error_state.h"

namespace {

constexpr size_t kAlignment = 256;

class AllocationTable {
public:
    void add(void* ptr, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        sizes_.emplace(ptr, size);
        bytes_ += size;
    }
    // False when `ptr` was not handed out by cudaMalloc (or was freed already).
    bool remove(void* ptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sizes_.find(ptr);
        if (it == sizes_.end()) return false;
        bytes_ -= it->second;
        sizes_.erase(it);
        return true;
    }
    size_t bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sizes_.size();
    }

private:
    std::mutex mutex_;
    std::unordered_map<void*, size_t> sizes_;
    size_t bytes_ = 0;
};

AllocationTable& allocations() {
    static AllocationTable table;
    return table;
}

std::atomic<int> g_malloc_countdown{0};

// Counts one cudaMalloc call against an armed injection; true on the k-th.
bool injected_malloc_failure() {
    int remaining = g_malloc_countdown.load();
    while (remaining > 0) {
        if (g_malloc_countdown.compare_exchange_weak(remaining, remaining - 1)) return remaining == 1;
    }
    return false;
}

// The "device" holds as much as the machine's RAM; larger requests fail the way
// they fail on a GPU instead of reaching the allocator.
size_t device_capacity() {
    static const size_t capacity = [] {
        long pages = sysconf(_SC_PHYS_PAGES);
        long page_size = sysconf(_SC_PAGESIZE);
        return pages > 0 && page_size > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page_size)
                                           : size_t{1} << 40;
    }();
    return capacity;
}

}  // namespace

cudaError_t cudaMalloc(void** ptr, size_t size) {
    using namespace host_runtime::detail;
    if (cudaError_t sticky = sticky_error()) return sticky;
    if (ptr == nullptr) return record_error(cudaErrorInvalidValue);
    if (injected_malloc_failure()) return record_error(cudaErrorMemoryAllocation);
    if (size == 0) {
        *ptr = nullptr;
        return cudaSuccess;
    }
    if (size > device_capacity()) return record_error(cudaErrorMemoryAllocation);
    // Exactly `size` bytes, unpadded, so memory tools see any access past the end.
    void* block = nullptr;
    if (posix_memalign(&block, kAlignment, size) != 0) return record_error(cudaErrorMemoryAllocation);
    allocations().add(block, size);
    *ptr = block;
    return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
    using namespace host_runtime::detail;
    // After a fault the memory is still released, so nothing leaks, but the
    // call reports the fault as every call does.
    if (ptr != nullptr) {
        if (!allocations().remove(ptr)) {
            cudaError_t sticky = sticky_error();
            return sticky ? sticky : record_error(cudaErrorInvalidValue);
        }
        std::free(ptr);
    }
    return sticky_error();
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
    using namespace host_runtime::detail;
    std::lock_guard<std::mutex> in_stream_order(default_stream());
    if (cudaError_t sticky = sticky_error()) return sticky;
    if (count == 0) return cudaSuccess;
    if (ptr == nullptr) return record_error(cudaErrorInvalidValue);
    std::memset(ptr, value, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    using namespace host_runtime::detail;
    std::lock_guard<std::mutex> in_stream_order(default_stream());
    if (cudaError_t sticky = sticky_error()) return sticky;
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault)
        return record_error(cudaErrorInvalidMemcpyDirection);
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return record_error(cudaErrorInvalidValue);
    std::memmove(dst, src, count);
    return cudaSuccess;
}

size_t host_runtime_bytes_allocated(void) { return allocations().bytes(); }

size_t host_runtime_live_allocations(void) { return allocations().count(); }

void host_runtime_fail_nth_malloc(int k) { g_malloc_countdown.store(k > 0 ? k : 0); }

// The default stream is the only stream this runtime has; any other handle was
// not made by it.
cudaError_t cudaMallocAsync(void** ptr, size_t size, cudaStream_t stream) {
    using namespace host_runtime::detail;
    if (stream != nullptr) {
        cudaError_t sticky = sticky_error();
        return sticky ? sticky : record_error(cudaErrorInvalidResourceHandle);
    }
    return cudaMalloc(ptr, size);
}

cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream) {
    using namespace host_runtime::detail;
    if (stream != nullptr) {
        cudaError_t sticky = sticky_error();
        return sticky ? sticky : record_error(cudaErrorInvalidResourceHandle);
    }
    return cudaFree(ptr);
}
