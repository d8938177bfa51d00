#include "stack_overrun_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "warp_runner.h"

namespace host_runtime::detail {
namespace {

// Room for this handler, or a sanitizer's that it hands on to.
constexpr size_t kAlternateStackBytes = size_t{64} << 10;

struct sigaction g_previous_handler;
// Lanes of several threads may overrun at once: the first one speaks.
std::atomic<bool> g_overrun_reported{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal handler");

// The diagnostic line, built without allocating: only async-signal-safe calls
// are allowed in the handler.
class Line {
public:
    Line& operator<<(const char* text) {
        while (*text != '\0' && length_ < sizeof text_) text_[length_++] = *text++;
        return *this;
    }
    Line& operator<<(unsigned long value) {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0 && length_ < sizeof text_) text_[length_++] = digits[--count];
        return *this;
    }
    Line& operator<<(const uint3& index) {
        return *this << "(" << index.x << "," << index.y << "," << index.z << ")";
    }
    void write_to_stderr() const {
        size_t written = 0;
        while (written < length_) {
            const ssize_t n = ::write(STDERR_FILENO, text_ + written, length_ - written);
            if (n <= 0) return;
            written += static_cast<size_t>(n);
        }
    }

private:
    char text_[512];
    size_t length_ = 0;
};

// A fault that is not an overrun gets what it would have got without us.
void hand_on(int signal, siginfo_t* info, void* context) {
    if (g_previous_handler.sa_flags & SA_SIGINFO) {
        g_previous_handler.sa_sigaction(signal, info, context);
        return;
    }
    if (g_previous_handler.sa_handler == SIG_IGN) return;
    if (g_previous_handler.sa_handler != SIG_DFL) {
        g_previous_handler.sa_handler(signal);
        return;
    }
    // The default action: the faulting instruction runs again on return and the
    // process ends as it would have; a signal sent by kill is raised again.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal, &default_action, nullptr);
    if (info->si_code <= 0) raise(signal);
}

void on_segmentation_fault(int signal, siginfo_t* info, void* context) {
    StackOverrun overrun;
    if (!running_lane_overran(info->si_addr, overrun)) return hand_on(signal, info, context);
    if (g_overrun_reported.exchange(true)) {
        for (;;) pause();  // until the first one's abort ends the process
    }
    Line line;
    line << "host_runtime: kernel " << overrun.kernel << ": thread " << overrun.thread_idx << " of block "
         << overrun.block_idx << " overran its " << static_cast<unsigned long>(overrun.stack_bytes >> 10)
         << " KiB stack\n";
    line.write_to_stderr();
    std::abort();
}

bool install_handler() {
    struct sigaction action {};
    action.sa_sigaction = on_segmentation_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGSEGV, &action, &g_previous_handler) == 0;
}

// The thread's own alternate stack, kept while the thread lives: a fault on a
// lane's exhausted stack cannot run its handler there.
class AlternateSignalStack {
public:
    AlternateSignalStack() {
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;  // one is set
        void* memory = mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        stack_t ours{};
        ours.ss_sp = memory;
        ours.ss_size = kAlternateStackBytes;
        if (sigaltstack(&ours, nullptr) != 0) {
            munmap(memory, kAlternateStackBytes);
            return;
        }
        memory_ = memory;
    }
    ~AlternateSignalStack() {
        if (memory_ == nullptr) return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != memory_) return;  // replaced since: leave it
        stack_t disabled{};
        disabled.ss_flags = SS_DISABLE;
        if (sigaltstack(&disabled, nullptr) == 0) munmap(memory_, kAlternateStackBytes);
    }
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
    void* memory_ = nullptr;
};

}  // namespace

void arm_stack_overrun_guard() {
    static const bool installed = install_handler();
    (void)installed;
    thread_local AlternateSignalStack alternate_stack;
}

}  // namespace host_runtime::detail
