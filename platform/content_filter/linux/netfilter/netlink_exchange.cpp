#include "platform/content_filter/linux/netfilter/netlink_exchange.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace lodestar {

int openNetlinkRequestSocket(int protocol) {
    const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (socket < 0) return -1;
    timeval timeout{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return socket;
}

NetlinkAnswer netlinkExchange(int socket, const nlmsghdr& request,
                              const std::function<bool(const nlmsghdr&)>& onMessage) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    while (::sendto(socket, &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        if (errno != EINTR) return NetlinkAnswer::failed;
    }
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t received = ::recv(socket, buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            return NetlinkAnswer::failed;
        }
        // Signed, as NLMSG_NEXT needs: an unpadded last message must end the walk.
        int length = static_cast<int>(received);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != request.nlmsg_seq) continue;
            if (header->nlmsg_type == NLMSG_DONE) return NetlinkAnswer::acknowledged;  // the end of a dump
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return NetlinkAnswer::failed;
                return static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == 0 ? NetlinkAnswer::acknowledged
                                                                                      : NetlinkAnswer::refused;
            }
            if (onMessage && onMessage(*header)) return NetlinkAnswer::wanted;
        }
    }
}

}  // namespace lodestar
