// Finding a new flow's socket owner: one read of the eBPF record against a
// scan of /proc/*/fd, and what the record's programs add to every socket made
// on the machine. Needs root (the programs load onto the root cgroup). Run
// with --benchmark_repetitions and read the medians.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/content_filter/linux/kernel/cgroup2_mount.h"
#include "platform/content_filter/linux/kernel/ebpf_socket_owners.h"
#include "platform/content_filter/linux/kernel/proc_socket_owners.h"

namespace lodestar {
namespace {

std::unique_ptr<EbpfSocketOwners> loadRecord(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return nullptr;
    }
    const auto mount = cgroup2Mount();
    if (!mount) {
        state.SkipWithError("no cgroup2 mount");
        return nullptr;
    }
    auto loaded = EbpfSocketOwners::load(*mount);
    if (!loaded.owners) state.SkipWithError(loaded.error.c_str());
    return std::move(loaded.owners);
}

// A UDP socket that has sent one datagram to the loopback address (to
// itself), with its cookie and inode.
struct FlowSocket {
    int fd = -1;
    std::uint64_t cookie = 0;
    std::uint64_t inode = 0;

    FlowSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        const char byte = 'x';
        ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&address), length);
        socklen_t cookieLength = sizeof cookie;
        ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &cookieLength);
        struct stat status {};
        ::fstat(fd, &status);
        inode = status.st_ino;
    }
    ~FlowSocket() { ::close(fd); }
};

std::size_t processCount() {
    std::size_t count = 0;
    if (DIR* directory = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(directory))
            if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') ++count;
        ::closedir(directory);
    }
    return count;
}

void BM_EbpfOwnerLookup(benchmark::State& state) {
    auto record = loadRecord(state);
    if (!record) return;
    FlowSocket socket;
    for (auto _ : state) benchmark::DoNotOptimize(record->ownerOf(socket.cookie, socket.inode));
    if (record->counts().fromRecord == 0) state.SkipWithError("the record did not answer");
}
BENCHMARK(BM_EbpfOwnerLookup);

// The fallback finding this process's socket; /proc lists processes by
// ascending pid, so a young process is found late in the scan.
void BM_ScanOwnerLookup(benchmark::State& state) {
    ProcSocketOwners owners;
    FlowSocket socket;
    for (auto _ : state) benchmark::DoNotOptimize(owners.ownerOf(socket.cookie, socket.inode));
    if (owners.counts().fromScan == 0) state.SkipWithError("the scan found no owner");
    state.counters["processes"] = static_cast<double>(processCount());
}
BENCHMARK(BM_ScanOwnerLookup)->Unit(benchmark::kMicrosecond);

// The worst case: a socket nobody holds any more, every descriptor read.
void BM_ScanUnheldSocket(benchmark::State& state) {
    ProcSocketOwners owners;
    std::uint64_t inode = 0;
    {
        FlowSocket gone;
        inode = gone.inode;
    }
    for (auto _ : state) benchmark::DoNotOptimize(owners.ownerOf(0, inode));
    state.counters["processes"] = static_cast<double>(processCount());
}
BENCHMARK(BM_ScanUnheldSocket)->Unit(benchmark::kMicrosecond);

// socket() and close() of a UDP socket, without (0) and with (1) the
// record's programs attached: what every process on the machine pays.
void BM_SocketCreateAndClose(benchmark::State& state) {
    std::unique_ptr<EbpfSocketOwners> record;
    if (state.range(0) == 1) {
        record = loadRecord(state);
        if (!record) return;
    }
    for (auto _ : state) ::close(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}
BENCHMARK(BM_SocketCreateAndClose)->Arg(0)->Arg(1);

// fork, exec of /bin/true and wait, without (0) and with (1) the record's
// programs attached: the exec, fork and exit programs that name each
// process's program run for every process on the host.
void BM_ForkExecWait(benchmark::State& state) {
    std::unique_ptr<EbpfSocketOwners> record;
    if (state.range(0) == 1) {
        record = loadRecord(state);
        if (!record) return;
    }
    char program[] = "/bin/true";
    char* const arguments[] = {program, nullptr};
    char* const environment[] = {nullptr};
    for (auto _ : state) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execve(program, arguments, environment);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}
BENCHMARK(BM_ForkExecWait)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lodestar

BENCHMARK_MAIN();
