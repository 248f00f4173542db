// A peer for the IPC tests, run as its own process: connects to a service,
// makes one "echo:" call and then, depending on the mode, lets another
// process speak on the same connection or loads foreign code first.
//
//   ipc_peer_probe SERVICE call          one call; exit 0 when answered
//   ipc_peer_probe SERVICE dlopen LIB    loads LIB, then one call
//   ipc_peer_probe SERVICE fork          one call, then a forked child sends "second"
//   ipc_peer_probe SERVICE exec          one call, then the caller becomes /bin/cat sending "second"
//   ipc_peer_probe SERVICE race PROGRAM [ARGUMENT...]
//                                        a child connects and becomes PROGRAM (say, a genuine
//                                        client); this process, holding the same socket, then
//                                        polls the endpoint service on it
//   ipc_peer_probe SERVICE dumpable      stays dumpable, then one call
//   ipc_peer_probe SERVICE relocated LIB loads LIB, copies its code into anonymous memory and
//                                        unloads it (no foreign file left mapped), then one call
//   ipc_peer_probe SERVICE text-write    one call; a child of the same user tries to write this
//                                        process's code through /proc/<pid>/mem, then this
//                                        process changes its own code and calls again
//   ipc_peer_probe SERVICE seccomp       one call, then a system-call filter, then a second call
//   ipc_peer_probe SERVICE userns        moves into a user namespace of its own, then one call
//
// A first argument --as-user UID makes the probe drop to that user first.
// Like every client it makes itself non-dumpable before it connects
// (dumpable mode aside).
//
// Exit status: 0 answered (and for fork/exec/text-write/seccomp: the
// service then closed the connection; for race: the poll went unanswered and
// the connection was closed), 2 usage or connect failure, 3 no answer, 4 the
// connection stayed open or answered after the process changed, 5 race: the
// poll was answered, 6 text-write: another process of the user could write
// this one's memory, 7 userns: the machine lets the user make no namespace.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/xpc/linux/socket_io.h"
#include "platform/xpc/linux/unix_socket_xpc.h"
#include "platform/xpc/xpc_frame.h"

namespace {

using namespace lodestar;

std::string echoFrame(std::uint64_t callID, const std::string& text) {
    return encodeXPCFrame(XPCFrame{XPCFrame::Type::call, callID, "echo:", XPCArgument{XPCArgument::Kind::data, 0, text}});
}

bool awaitReply(int fd, const std::string& expected) {
    XPCFrameReader frames(maxReplyFrameBytes);
    char chunk[4096];
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 10000) <= 0) return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        frames.append(std::string_view(chunk, static_cast<std::size_t>(n)));
        if (auto frame = frames.next()) return frame->argument.data == expected;
        if (frames.failed()) return false;
    }
}

// Whether the service shut the connection within a few seconds.
bool serviceClosed(int fd) {
    pollfd closed{fd, POLLRDHUP, 0};
    return ::poll(&closed, 1, 10000) == 1 && (closed.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// What an injector leaves behind: code running from anonymous memory, the
// library it came from unloaded.
bool relocateLibraryCode(const char* library) {
    void* handle = ::dlopen(library, RTLD_NOW);
    if (handle == nullptr) return false;
    void* function = ::dlsym(handle, "lodestarProbeLibraryMarker");
    if (function == nullptr) return false;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const auto page = reinterpret_cast<std::uintptr_t>(function) & ~static_cast<std::uintptr_t>(pageSize - 1);
    void* copy = ::mmap(nullptr, static_cast<std::size_t>(pageSize), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) return false;
    std::memcpy(copy, reinterpret_cast<const void*>(page), static_cast<std::size_t>(pageSize));
    if (::mprotect(copy, static_cast<std::size_t>(pageSize), PROT_READ | PROT_EXEC) != 0) return false;
    return ::dlclose(handle) == 0;
}

// Writes one byte of this program's code (its own value back) through
// /proc/<pid>/mem, as a debugger's poke does: the page becomes a private copy.
bool writeOwnCode(pid_t pid) {
    const auto address = reinterpret_cast<std::uintptr_t>(&awaitReply);
    const std::string path = "/proc/" + std::to_string(pid) + "/mem";
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char byte = 0;
    const bool written = ::pread(fd, &byte, 1, static_cast<off_t>(address)) == 1 &&
                         ::pwrite(fd, &byte, 1, static_cast<off_t>(address)) == 1;
    ::close(fd);
    return written;
}

// A filter that allows everything: what a supervisor installs before it
// starts answering the process's calls.
bool installSystemCallFilter() {
    sock_filter allow[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    sock_fprog program{1, allow};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace

int run(int argc, char** argv);

int main(int argc, char** argv) {
    const int status = run(argc, argv);
    // Started set-group-id (a test installs the probe so), the process may
    // not be traced, not even by a sanitizer's leak checker at exit.
    if (::getauxval(AT_SECURE) != 0) {
        std::fflush(nullptr);
        ::_exit(status);
    }
    return status;
}

int run(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--as-user") {
        const auto user = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
            std::perror("--as-user");
            return 2;
        }
        argc -= 2;
        argv += 2;
    }
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: ipc_peer_probe [--as-user UID] SERVICE "
                     "call|dlopen LIB|fork|exec|queued|race PROGRAM...|dumpable|relocated LIB|text-write|seccomp|userns\n");
        return 2;
    }
    const std::string mode = argv[2];
    if (mode == "dlopen") {
        if (argc < 4 || ::dlopen(argv[3], RTLD_NOW) == nullptr) {
            std::fprintf(stderr, "cannot load %s\n", argc < 4 ? "(nothing)" : argv[3]);
            return 2;
        }
    }
    if (mode == "relocated" && (argc < 4 || !relocateLibraryCode(argv[3]))) {
        std::fprintf(stderr, "cannot relocate %s\n", argc < 4 ? "(nothing)" : argv[3]);
        return 2;
    }
    if (::prctl(PR_SET_DUMPABLE, mode == "dumpable" ? 1 : 0, 0, 0, 0) != 0) return 2;
    // Whoever owns a user namespace may write every process in it.
    if (mode == "userns" && ::unshare(CLONE_NEWUSER) != 0) {
        std::perror("unshare");
        return 7;  // this machine lets no unprivileged user make one
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const UnixSocketAddress address(serviceSocketPath(argv[1]));
    if (fd < 0 || !address.valid()) return 2;
    if (mode == "race") {
        if (argc < 4) return 2;
        const pid_t child = ::fork();
        if (child == 0) {
            if (::connect(fd, address.get(), address.size()) != 0) ::_exit(2);
            ::execv(argv[3], argv + 3);
            ::_exit(2);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // The admission goes to whoever reads it; sent back by this process,
        // not the peer, it ends the connection as a poll would.
        if (echoAdmission(fd) != AdmissionAnswer::admitted) return 0;
        const std::string poll = encodeXPCFrame(
            XPCFrame{XPCFrame::Type::call, 9, "snapshotAfter:withReply:", XPCArgument{XPCArgument::Kind::cursor, 0, {}}});
        if (!sendAll(fd, poll)) return 0;
        XPCFrameReader frames(maxReplyFrameBytes);
        char chunk[65536];
        for (;;) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 10000) != 1) return 4;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return 0;
            frames.append(std::string_view(chunk, static_cast<std::size_t>(n)));
            if (frames.next()) return 5;
            if (frames.failed()) return 2;
        }
    }
    if (mode == "exec") {
        // The child connects (so it is the peer) on a socket this process
        // shares: the connection outlives /bin/cat, so the service can only
        // have closed it by refusing what cat sent.
        const pid_t caller = ::fork();
        if (caller == 0) {
            if (::connect(fd, address.get(), address.size()) != 0) ::_exit(2);
            if (echoAdmission(fd) != AdmissionAnswer::admitted || !sendAll(fd, echoFrame(1, "first")) || !awaitReply(fd, "first")) ::_exit(3);
            int pipeFds[2];
            if (::pipe(pipeFds) != 0) ::_exit(2);
            const std::string second = echoFrame(2, "second");
            if (::write(pipeFds[1], second.data(), second.size()) != static_cast<ssize_t>(second.size())) ::_exit(2);
            ::close(pipeFds[1]);
            ::dup2(pipeFds[0], 0);
            ::dup2(fd, 1);
            ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
            ::_exit(2);
        }
        int status = 0;
        ::waitpid(caller, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
        return serviceClosed(fd) ? 0 : 4;
    }
    if (::connect(fd, address.get(), address.size()) != 0) {
        std::perror("connect");
        return 2;
    }
    if (mode == "queued") {
        // A call written before the service admitted this process (as one
        // would before it ran the admitted program), then the admission
        // answered and a call made properly: neither may be heard.
        if (!sendAll(fd, echoFrame(1, "queued"))) return 2;
        if (echoAdmission(fd) == AdmissionAnswer::admitted) (void)sendAll(fd, echoFrame(2, "second"));
        return serviceClosed(fd) ? 0 : 4;
    }
    if (echoAdmission(fd) != AdmissionAnswer::admitted || !sendAll(fd, echoFrame(1, "first")) || !awaitReply(fd, "first")) return 3;
    if (mode == "fork") {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(sendAll(fd, echoFrame(2, "second")) ? 0 : 2);
        int status = 0;
        ::waitpid(child, &status, 0);
        return serviceClosed(fd) ? 0 : 4;
    }
    if (mode == "text-write") {
        const pid_t self = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) ::_exit(writeOwnCode(self) ? 6 : 0);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 6;
        // Writing itself needs its own /proc files back for a moment: the
        // page is changed as if written before the process protected itself.
        if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0 || !writeOwnCode(self) ||
            ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
            return 2;
        }
    }
    if (mode == "seccomp" && !installSystemCallFilter()) return 2;
    if (mode == "text-write" || mode == "seccomp") {
        if (sendAll(fd, echoFrame(2, "second")) && awaitReply(fd, "second")) return 4;
        return serviceClosed(fd) ? 0 : 4;
    }
    return 0;
}
