#include <fcntl.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "platform/system/clock.h"
#include "platform/system/linux/process_info_internal.h"
#include "platform/system/timebase.h"

namespace lodestar {

namespace {

std::int64_t readNanoseconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

#if defined(__x86_64__)

// Where the kernel names the clock source behind CLOCK_MONOTONIC.
constexpr const char* currentClocksourcePath = "/sys/devices/system/clocksource/clocksource0/current_clocksource";
// CPUID leaf and EDX bit of the invariant time-stamp counter.
constexpr unsigned invariantCounterLeaf = 0x8000'0007;
constexpr unsigned invariantCounterBit = 1u << 8;
// CPUID leaf giving the counter's ratio to the core crystal and the crystal's frequency.
constexpr unsigned counterFrequencyLeaf = 0x15;
// How long a measured calibration watches the counter against CLOCK_MONOTONIC.
constexpr auto calibrationInterval = std::chrono::milliseconds(4);
// Readings of each end of the calibration; the narrowest bracket is kept.
constexpr int calibrationSamples = 8;
// A published frequency further than this from the measured one is not believed.
constexpr double publishedFrequencyTolerance = 1e-3;

// The time-stamp counter, read only after every earlier instruction has
// completed, so that a reading never precedes something the code did before
// it (the kernel reads the counter the same way for CLOCK_MONOTONIC). With
// an invariant counter, which firmware starts in step on every CPU and the
// kernel checks at boot and hotplug, a later reading on any CPU is never
// smaller than an earlier one on another.
inline std::uint64_t readCounter() {
    __builtin_ia32_lfence();
    return __builtin_ia32_rdtsc();
}

// The counter is used only when both hold:
// - CPUID says it is invariant: it ticks at a constant rate through every
//   power and frequency state (the processor's promise, which says nothing
//   about CPUs or sockets agreeing with one another, nor about a hypervisor);
// - the kernel clocks CLOCK_MONOTONIC from it: the kernel selects "tsc" only
//   when it found the counters synchronised across CPUs and keeps it only
//   while its watchdog agrees, so our ticks are as trustworthy as
//   CLOCK_MONOTONIC itself. A guest on a paravirtual clock (kvm-clock and
//   the like) therefore uses CLOCK_MONOTONIC even where the counter might
//   serve, which costs speed, never correctness. The choice is made once:
//   should the kernel later give up on the counter, ticks stay on it.
bool counterIsTrustworthy() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(invariantCounterLeaf, &eax, &ebx, &ecx, &edx) == 0) return false;
    if ((edx & invariantCounterBit) == 0) return false;
    const std::optional<std::string> source = linux_proc::readBoundedFile(AT_FDCWD, currentClocksourcePath, 64);
    return source && (*source == "tsc\n" || *source == "tsc");
}

// One counter reading paired with CLOCK_MONOTONIC: the monotonic reading is
// bracketed by two counter readings, and the narrowest of several brackets
// (the one least disturbed by an interrupt) gives its midpoint.
struct PairedReading {
    std::uint64_t ticks = 0;
    std::int64_t nanoseconds = 0;
};

PairedReading pairedReading() {
    PairedReading best;
    std::uint64_t narrowest = std::numeric_limits<std::uint64_t>::max();
    for (int i = 0; i < calibrationSamples; ++i) {
        const std::uint64_t before = readCounter();
        const std::int64_t nanoseconds = readNanoseconds(CLOCK_MONOTONIC);
        const std::uint64_t after = readCounter();
        if (after - before < narrowest) {
            narrowest = after - before;
            best = {before + (after - before) / 2, nanoseconds};
        }
    }
    return best;
}

// The frequency the processor publishes (CPUID leaf 0x15: crystal frequency
// times a ratio), as nanoseconds per tick; absent where the leaf is missing
// or leaves the crystal unnamed. Linux exposes no counter frequency of its
// own to user space.
std::optional<mach_timebase_info_data_t> publishedTimebase() {
    // int in some compilers' <cpuid.h>, unsigned in others.
    if (static_cast<unsigned>(__get_cpuid_max(0, nullptr)) < counterFrequencyLeaf) return std::nullopt;
    unsigned denominator = 0, numerator = 0, crystalHertz = 0, unused = 0;
    __cpuid_count(counterFrequencyLeaf, 0, denominator, numerator, crystalHertz, unused);
    if (denominator == 0 || numerator == 0 || crystalHertz == 0) return std::nullopt;
    // Ticks per second are crystalHertz * numerator / denominator.
    return timebaseApproximating(std::uint64_t{1'000'000'000} * denominator,
                                 std::uint64_t{crystalHertz} * numerator);
}

double ratio(mach_timebase_info_data_t timebase) {
    return static_cast<double>(timebase.numer) / static_cast<double>(timebase.denom);
}

// Nanoseconds per tick: the counter watched against CLOCK_MONOTONIC for a
// few milliseconds (brackets of a few tens of nanoseconds at each end put
// it within tens of parts per million); a published frequency that agrees
// with that replaces it, being exact. Absent if the counter did not advance.
std::optional<mach_timebase_info_data_t> calibrateTimebase() {
    const PairedReading start = pairedReading();
    std::this_thread::sleep_for(calibrationInterval);
    const PairedReading end = pairedReading();
    if (end.ticks <= start.ticks || end.nanoseconds <= start.nanoseconds) return std::nullopt;
    const mach_timebase_info_data_t measured = timebaseApproximating(
        static_cast<std::uint64_t>(end.nanoseconds - start.nanoseconds), end.ticks - start.ticks);
    if (const auto published = publishedTimebase()) {
        const double difference = ratio(*published) / ratio(measured) - 1.0;
        if (difference < publishedFrequencyTolerance && difference > -publishedFrequencyTolerance) return *published;
    }
    return measured;
}

#endif

// mach_absolute_time on the invariant time-stamp counter where it can be
// trusted (x86-64 only): a few nanoseconds a reading against a few tens for
// clock_gettime. Elsewhere ticks are CLOCK_MONOTONIC nanoseconds, timebase 1/1.
class SystemClock final : public Clock {
public:
    SystemClock() {
#if defined(__x86_64__)
        if (!counterIsTrustworthy()) return;
        if (const auto timebase = calibrateTimebase()) {
            timebase_ = *timebase;
            onCounter_ = true;
        }
#endif
    }

    Date now() const override { return Date::fromUnixNanoseconds(readNanoseconds(CLOCK_REALTIME)); }
    std::uint64_t uptimeNanoseconds() const override {
        return static_cast<std::uint64_t>(readNanoseconds(CLOCK_MONOTONIC));
    }
    std::uint64_t mach_absolute_time() const override {
#if defined(__x86_64__)
        if (onCounter_) return readCounter();
#endif
        return uptimeNanoseconds();
    }
    mach_timebase_info_data_t mach_timebase_info() const override { return timebase_; }

private:
    bool onCounter_ = false;
    mach_timebase_info_data_t timebase_{1, 1};
};

}  // namespace

std::shared_ptr<const Clock> systemClock() {
    // Built, and calibrated, at first use.
    static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace lodestar
