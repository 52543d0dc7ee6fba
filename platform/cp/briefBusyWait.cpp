// Brief busy waiting before a blocking wait, and the machine-wide check that decides whether a
// thread may do it.
//
// A blocking wait that ends with the peer's answer costs a thread wake-up (docs/measured.md,
// "Waking a sleeping thread"), paid on every round trip of the calculation pipes. Polling for a
// short time first saves it when the answer comes soon, but it costs a processor while it lasts:
// spinning pays only while spinners find processors of their own. So a thread spins only while the
// runnable threads of the machine (sampled every few milliseconds from /proc/loadavg, less the
// spinners of this process at that moment) and the spinners of this process leave a processor
// free for each of them.
#include "cpInternal.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace cp {

namespace {

constexpr std::int64_t iSampleEveryNs = 5'000'000;

struct spinState {
    std::atomic<int> iSpinners{0};         // threads of this process that spin now
    std::atomic<int> iOthersRunnable{0};   // runnable threads of the machine, our spinners apart
    std::atomic<int> iCpus{1};             // processors this process may run on
    std::atomic<std::int64_t> tSampled{0}; // when the two values above were sampled; 0: never
    std::atomic<bool> bSampling{false};
};

spinState& state() {
    static spinState* p = new spinState; // never destroyed: spinners may run at exit
    return *p;
}

// The runnable threads of the machine, the caller included ("running/total" is the fourth
// field of /proc/loadavg); -1 when it cannot be read. Runs with cancellation disabled.
int machineRunnable() {
    int iFd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (iFd < 0)
        return -1;
    char ac[128];
    ssize_t n = ::read(iFd, ac, sizeof ac - 1);
    ::close(iFd);
    if (n <= 0)
        return -1;
    ac[n] = '\0';
    const char* p = ac;
    for (int iField = 0; iField < 3 && p != nullptr; ++iField) {
        while (*p != '\0' && *p != ' ')
            ++p;
        p = *p == ' ' ? p + 1 : nullptr;
    }
    if (p == nullptr)
        return -1;
    char* pEnd;
    long i = std::strtol(p, &pEnd, 10);
    return pEnd == p || *pEnd != '/' ? -1 : static_cast<int>(i);
}

void sample(spinState& o, std::int64_t tNow) {
    noCancelScope noCancel; // open and read are cancellation points
    cpu_set_t set;
    int iCpus = ::sched_getaffinity(0, sizeof set, &set) == 0
                    ? CPU_COUNT(&set)
                    : (int)::sysconf(_SC_NPROCESSORS_ONLN);
    int iRunnable = machineRunnable();
    // The sampling thread is runnable itself, and our spinners are counted as they spin.
    int iOthers =
        iRunnable < 0 ? 1 << 20 : iRunnable - 1 - o.iSpinners.load(std::memory_order_relaxed);
    o.iCpus.store(iCpus > 0 ? iCpus : 1, std::memory_order_relaxed);
    o.iOthersRunnable.store(iOthers > 0 ? iOthers : 0, std::memory_order_relaxed);
    o.tSampled.store(tNow, std::memory_order_release);
}

} // namespace

std::int64_t monotonicNs() noexcept {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

spinnerScope::spinnerScope(bool bWant) noexcept {
    if (!bWant)
        return;
    spinState& o = state();
    std::int64_t tNow = monotonicNs();
    std::int64_t tSampled = o.tSampled.load(std::memory_order_acquire);
    if ((tSampled == 0 || tNow - tSampled > iSampleEveryNs) &&
        !o.bSampling.exchange(true, std::memory_order_acquire)) {
        sample(o, tNow);
        o.bSampling.store(false, std::memory_order_release);
    }
    // One more spinner must leave a processor to each runnable thread and each spinner.
    int iSpinners = o.iSpinners.fetch_add(1, std::memory_order_relaxed) + 1;
    bSpin = o.iOthersRunnable.load(std::memory_order_relaxed) + iSpinners <=
            o.iCpus.load(std::memory_order_relaxed);
    if (!bSpin)
        o.iSpinners.fetch_sub(1, std::memory_order_relaxed);
}

void spinnerScope::end() noexcept {
    if (bSpin)
        state().iSpinners.fetch_sub(1, std::memory_order_relaxed);
    bSpin = false;
}

void spinnerScope::relax(unsigned int iRound) noexcept {
    // Mostly the processor's pause hint; now and then a yield, so that a spinner sharing a
    // processor with another runnable thread lets it run.
    if (iRound % 8 == 7) {
        ::sched_yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    for (int i = 0; i < 16; ++i)
        _mm_pause();
#else
    ::sched_yield();
#endif
}

} // namespace cp
