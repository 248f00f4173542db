/*
 * Subscribes to the kernel's process connector over netlink and turns its datagrams into plain
 * event records. Opening binds a socket to the connector's group and then asks for events; reading
 * drains the socket until it is empty, and the destructor unsubscribes before it closes. A full
 * receive buffer is only flagged. How much was lost is for the caller to work out from the per-CPU
 * sequence numbers, so kinds of no interest are passed on too.
 */
#include "platform/endpoint_security/linux/proc_connector.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lodestar {

namespace {

// True only when the whole request was sent.
bool sendControl(int fd, proc_cn_mcast_op op) {
    // nlmsghdr, then cn_msg, then the operation in cn_msg's trailing data.
    constexpr std::size_t length = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    // 16 bytes of nlmsghdr, 20 of cn_msg and 4 of operation make 40. Zeroed, so fields not set
    // below go out as 0.
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = length;
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = 0;
    cn_msg message{};
    message.id.idx = CN_IDX_PROC;
    message.id.val = CN_VAL_PROC;
    message.len = sizeof(proc_cn_mcast_op);
    std::memcpy(NLMSG_DATA(header), &message, sizeof message);
    std::memcpy(static_cast<char*>(NLMSG_DATA(header)) + sizeof(cn_msg), &op, sizeof op);
    return ::send(fd, request, length, 0) == static_cast<ssize_t>(length);
}

}  // namespace

std::unique_ptr<ProcConnector> ProcConnector::open(int receiveBufferBytes, int& error) {
    // Non-blocking, because read calls recv until it says EAGAIN; a blocking socket would hang
    // there once drained.
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    // Forced past the system limit, so bursts wait in the kernel rather than being dropped.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBufferBytes, sizeof receiveBufferBytes) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // A bit mask in which group n is bit n - 1. CN_IDX_PROC is 1, so the group number and its mask
    // are the same.
    address.nl_groups = CN_IDX_PROC;
    // 0 lets the kernel pick a free port id, so one process can hold several such sockets.
    address.nl_pid = 0;
    // Bound first, so the socket is already in the group when the kernel starts sending.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !sendControl(fd, PROC_CN_MCAST_LISTEN)) {
        // Saved before close, which may overwrite errno.
        error = errno;
        ::close(fd);
        return nullptr;
    }
    // The constructor is private, so make_unique cannot call it.
    return std::unique_ptr<ProcConnector>(new ProcConnector(fd));
}

ProcConnector::~ProcConnector() {
    sendControl(fd_, PROC_CN_MCAST_IGNORE);
    ::close(fd_);
}

// Appends to out and only ever sets overflowed, so the caller clears both before each call.
bool ProcConnector::read(std::vector<ProcConnectorEvent>& out, bool& overflowed) {
    alignas(nlmsghdr) char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return true;
            // The kernel reports the loss as an error on recv, but the socket still works and may
            // hold queued events, so reading goes on.
            if (errno == ENOBUFS) {
                overflowed = true;
                continue;
            }
            return false;
        }
        if (n == 0) return true;
        // Signed, because NLMSG_NEXT subtracts the padded length and can take it below zero, which
        // NLMSG_OK then sees as the end.
        int remaining = static_cast<int>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_NOOP) continue;
            const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
            // The length is tested first, so the ids are read only from a message long enough to
            // hold them and a whole proc_event.
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event)) ||
                message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) {
                continue;
            }
            proc_event event;
            // Copied out because the data starts 36 bytes into the message (16 + 20), which is not
            // aligned for the 64-bit timestamp in proc_event.
            std::memcpy(&event, message->data, sizeof event);
            // The subscription's acknowledgement is numbered apart from the events.
            if (event.what == proc_event::PROC_EVENT_NONE) continue;
            ProcConnectorEvent e;
            e.cpu = event.cpu;
            e.sequence = message->seq;
            e.timestampNanoseconds = event.timestamp_ns;
            switch (event.what) {
                // For a new process child_pid equals child_tgid; when they differ, a thread was
                // added to an existing process.
                case proc_event::PROC_EVENT_FORK:
                    e.kind = ProcConnectorEvent::Kind::fork;
                    e.pid = event.event_data.fork.child_pid;
                    e.tgid = event.event_data.fork.child_tgid;
                    e.parentTgid = event.event_data.fork.parent_tgid;
                    break;
                case proc_event::PROC_EVENT_EXEC:
                    e.kind = ProcConnectorEvent::Kind::exec;
                    e.pid = event.event_data.exec.process_pid;
                    e.tgid = event.event_data.exec.process_tgid;
                    break;
                case proc_event::PROC_EVENT_EXIT:
                    e.kind = ProcConnectorEvent::Kind::exit;
                    e.pid = event.event_data.exit.process_pid;
                    e.tgid = event.event_data.exit.process_tgid;
                    // Passed on undecoded: exit(3) arrives as 768, which is 3 << 8.
                    e.exitCode = event.event_data.exit.exit_code;
                    break;
                case proc_event::PROC_EVENT_UID:
                    e.kind = ProcConnectorEvent::Kind::userIDs;
                    e.pid = event.event_data.id.process_pid;
                    e.tgid = event.event_data.id.process_tgid;
                    // The user and group ids share storage in unions, so the event's kind decides
                    // which member may be read.
                    e.realID = event.event_data.id.r.ruid;
                    e.effectiveID = event.event_data.id.e.euid;
                    break;
                case proc_event::PROC_EVENT_GID:
                    e.kind = ProcConnectorEvent::Kind::groupIDs;
                    e.pid = event.event_data.id.process_pid;
                    e.tgid = event.event_data.id.process_tgid;
                    e.realID = event.event_data.id.r.rgid;
                    e.effectiveID = event.event_data.id.e.egid;
                    break;
                default:
                    e.kind = ProcConnectorEvent::Kind::other;  // counted for the sequence only
                    break;
            }
            out.push_back(e);
        }
    }
}

}  // namespace lodestar
