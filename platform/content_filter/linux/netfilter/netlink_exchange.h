#pragma once

// One request to the kernel over a netlink socket, and its answer.

#include <linux/netlink.h>

#include <functional>

namespace lodestar {

// A netlink socket of the protocol for requests to the kernel, its answers
// awaited at most a second (they are immediate; the bound guards against a
// stuck socket); -1 when it cannot be opened.
int openNetlinkRequestSocket(int protocol);

enum class NetlinkAnswer {
    wanted,        // onMessage took a message of the answer
    acknowledged,  // the kernel answered with success
    refused,       // the kernel answered with an error
    failed,        // sending or receiving failed (or timed out)
};

// Sends `request` (its sequence number set) and reads until its answer:
// each message carrying the request's sequence number goes to `onMessage`
// (if any), which returns true when it is the one wanted; an error message
// (success included), or the end of a dump, ends the exchange. Messages of earlier requests that
// timed out are skipped.
NetlinkAnswer netlinkExchange(int socket, const nlmsghdr& request,
                              const std::function<bool(const nlmsghdr&)>& onMessage = {});

}  // namespace lodestar
