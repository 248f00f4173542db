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
//
// Exit status: 0 answered (and for fork/exec: the service then closed the
// connection; for race: the poll went unanswered and the connection was
// closed), 2 usage or connect failure, 3 no answer, 4 the connection stayed
// open after another process spoke on it, 5 race: the poll was answered.
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ipc_peer_probe SERVICE call|dlopen LIB|fork|exec\n");
        return 2;
    }
    const std::string mode = argv[2];
    if (mode == "dlopen") {
        if (argc < 4 || ::dlopen(argv[3], RTLD_NOW) == nullptr) {
            std::fprintf(stderr, "cannot load %s\n", argc < 4 ? "(nothing)" : argv[3]);
            return 2;
        }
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
            if (!sendAll(fd, echoFrame(1, "first")) || !awaitReply(fd, "first")) ::_exit(3);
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
    if (!sendAll(fd, echoFrame(1, "first")) || !awaitReply(fd, "first")) return 3;
    if (mode == "fork") {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(sendAll(fd, echoFrame(2, "second")) ? 0 : 2);
        int status = 0;
        ::waitpid(child, &status, 0);
        return serviceClosed(fd) ? 0 : 4;
    }
    return 0;
}
