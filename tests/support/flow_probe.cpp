// Makes the flows the content-filter tests watch, from inside a network
// namespace: each command prints one line per outcome and exits.
//   tcp-hold ADDRESS PORT          connect, print "connected" (or "failed
//                                  ERRNO"), then wait for the connection to
//                                  end and print "ended ERRNO" or "ended eof"
//   tcp-connect ADDRESS PORT       connect and close: "connected" or "failed ERRNO"
//   tcp-connect-via DEVICE ADDRESS PORT
//                                  the same from a socket bound to DEVICE
//   udp-send ADDRESS PORT COUNT    COUNT datagrams from one socket: "sent";
//                                  then awaits an answer for a second
//   dns-answer ADDRESS NAME IPV4   sends, from port 53 to ADDRESS port 5353, a
//                                  DNS answer saying NAME has address IPV4:
//                                  "answered"
//   tcp-serve PORT COUNT           accept COUNT connections one after the
//                                  other, printing "accepted" and, when each
//                                  ends, "ended ERRNO" or "ended eof"
//   tcp-connect-marked MARK ADDRESS PORT
//                                  tcp-connect from a socket with SO_MARK MARK
//   udp-send-close ADDRESS PORT    one datagram from a new socket, closed at
//                                  once: "sent"
//   udp-send-from PORT ADDRESS PORT
//                                  one datagram from a new socket bound (with
//                                  SO_REUSEADDR) to local PORT: "sent"
//   udp-count PORT TRIGGER         counts datagrams to PORT: "listening",
//                                  "got N" at each, and once the file TRIGGER
//                                  exists (at most a minute), "received N"
//   child-connect-exit ADDRESS PORT
//   child-connect-exec ADDRESS PORT
//                                  a child starts a non-blocking connect on
//                                  this process's socket, then exits or execs
//                                  sleep: "child gone" or "child execed"; then
//                                  this process awaits the connection:
//                                  "connected" or "failed ERRNO"
//   tcp-connect-many ADDRESS PORT COUNT
//                                  COUNT connects one after the other, each
//                                  closed at once: "connected N"
//   tcp-sink PORT COUNT            accepts COUNT connections, closing each at
//                                  once: "listening", then "accepted N"
//   udp-send-on TRIGGER ADDRESS PORT
//                                  makes a UDP socket ("ready"), waits (at
//                                  most 20 s) until the file TRIGGER exists,
//                                  then sends one datagram: "sent"
//   udp-send-hop-by-hop ADDRESS PORT COUNT
//                                  udp-send from an IPv6 socket whose
//                                  datagrams carry a hop-by-hop options header
//   dns-serve NAME IPV4            answers one DNS query on port 53 saying
//                                  NAME has address IPV4: "listening", "answered"
//   dns-query ADDRESS NAME         asks ADDRESS port 53 for NAME's address:
//                                  "answered" or "unanswered"
//   udp-send-checked ADDRESS PORT  one datagram from a new socket: "sent" or
//                                  "failed ERRNO"
//   other-send udplite|icmp ADDRESS PORT
//                                  one UDP-Lite datagram, or an ICMP echo
//                                  request from a ping socket: "sent" or
//                                  "failed ERRNO" (also when the socket is refused)
//   child-connect-exit-on TRIGGER ADDRESS PORT
//                                  "ready", then once the file TRIGGER
//                                  exists, child-connect-exit
//   repoint-connect LIBRARY PROGRAM ADDRESS PORT
//                                  points this process's exe link at
//                                  PROGRAM (with the helper LIBRARY, see
//                                  exe_link_repointer.cpp), then connects:
//                                  "repointed", then "connected" or "failed ERRNO"
//   raw-send DEVICE KIND COUNT     COUNT frames from a packet socket on
//                                  DEVICE, broadcast: KIND arp (a request),
//                                  nd (an IPv6 neighbour solicitation) or
//                                  frame (a local experimental ethertype),
//                                  each carrying a marker: "sent N" (those
//                                  the device took)
//   raw-count DEVICE TRIGGER       counts frames carrying the marker that
//                                  reach DEVICE: "listening", "got N" at
//                                  each, and once the file TRIGGER exists,
//                                  "received N"
#include <arpa/inet.h>
#include <dlfcn.h>
#include <linux/capability.h>
#include <linux/prctl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Marks the raw frames raw-send makes, so raw-count tells them from the
// interface's own traffic.
constexpr std::uint8_t frameMarker[8] = {'l', 'o', 'd', 'e', 's', 't', 'a', 'r'};

// An Ethernet frame of the kind, broadcast from the device's address:
// ethertype, then a body that carries the marker.
std::size_t rawFrame(const std::string& kind, std::uint8_t* frame, std::size_t capacity) {
    std::memset(frame, 0, capacity);
    std::memset(frame, 0xff, 6);  // broadcast
    frame[6] = 0x02;              // a locally administered source
    std::size_t length = 14;
    if (kind == "arp") {
        frame[12] = 0x08, frame[13] = 0x06;
        const std::uint8_t request[8] = {0, 1, 8, 0, 6, 4, 0, 1};  // Ethernet, IPv4, who-has
        std::memcpy(frame + length, request, sizeof request);
        length += 28;  // sender and target hardware and protocol addresses stay zero
    } else if (kind == "nd") {
        frame[12] = 0x86, frame[13] = 0xdd;
        std::uint8_t* header = frame + length;
        header[0] = 0x60;
        header[5] = 32;   // payload: the ICMPv6 message
        header[6] = 58;   // ICMPv6
        header[7] = 255;  // hop limit
        header[24] = 0xff, header[25] = 0x02, header[35] = 1;  // to all nodes
        std::uint8_t* message = header + 40;
        message[0] = 135;  // neighbour solicitation
        length += 40 + 32;
    } else if (kind == "frame") {
        frame[12] = 0x88, frame[13] = 0xb5;
        length += 46;
    } else {
        return 0;
    }
    std::memcpy(frame + length - sizeof frameMarker, frameMarker, sizeof frameMarker);
    return length;
}

int packetSocket(const char* device, sockaddr_ll& link) {
    const int socket = ::socket(AF_PACKET, SOCK_RAW, htons(0x0003 /* every protocol */));
    if (socket < 0) return -1;
    link = sockaddr_ll{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(0x0003);
    link.sll_ifindex = static_cast<int>(::if_nametoindex(device));
    link.sll_halen = 6;
    std::memset(link.sll_addr, 0xff, 6);
    if (link.sll_ifindex == 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

const char* errorName(int error) {
    switch (error) {
        case ECONNABORTED: return "ECONNABORTED";
        case ECONNRESET: return "ECONNRESET";
        case ECONNREFUSED: return "ECONNREFUSED";
        case ETIMEDOUT: return "ETIMEDOUT";
        case EPERM: return "EPERM";
        case ENETUNREACH: return "ENETUNREACH";
        case EHOSTUNREACH: return "EHOSTUNREACH";
        default: return "OTHER";
    }
}

bool address(const char* text, int port, sockaddr_storage& out, socklen_t& length) {
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
        return true;
    }
    if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
        return true;
    }
    return false;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void waitForEnd(int socket) {
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(socket, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        say(n == 0 ? "ended eof" : std::string("ended ") + errorName(errno));
        return;
    }
}

int connectTo(const char* host, int port, const char* device = nullptr) {
    sockaddr_storage peer;
    socklen_t length = 0;
    if (!address(host, port, peer, length)) return -2;
    const int socket = ::socket(peer.ss_family, SOCK_STREAM, 0);
    if (device != nullptr &&
        ::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(std::strlen(device))) < 0) {
        say(std::string("failed ") + errorName(errno));
        ::close(socket);
        return -1;
    }
    // Bounded: a blocked connect must not hang the test if no abort comes.
    timeval timeout{3, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&peer), length) < 0) {
        say(std::string("failed ") + errorName(errno));
        ::close(socket);
        return -1;
    }
    say("connected");
    return socket;
}

// A socket of the type bound to the port on every IPv4 and IPv6 address; -1
// when it cannot be bound.
int boundDualStack(int type, int port) {
    const int socket = ::socket(AF_INET6, type, 0);
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int off = 0;
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_any;
    local.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// A DNS answer for one A question: id and question as given.
std::size_t dnsAnswer(std::uint8_t (&message)[512], std::uint16_t id, const std::string& name, const char* ipv4) {
    std::uint8_t header[12] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x81, 0x80, 0, 1, 0, 1,
                               0, 0, 0, 0};
    std::memcpy(message, header, sizeof header);
    std::size_t length = 12;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::size_t label = dot - start;
        if (label == 0 || label > 63 || length + label + 40 > sizeof message) return 0;
        message[length++] = static_cast<std::uint8_t>(label);
        std::memcpy(message + length, name.data() + start, label);
        length += label;
        start = dot + 1;
    }
    message[length++] = 0;
    const std::uint8_t question[] = {0, 1, 0, 1};                              // A, IN
    const std::uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 1, 0x2c, 0, 4};  // the question's name, TTL 300
    std::memcpy(message + length, question, sizeof question);
    length += sizeof question;
    std::memcpy(message + length, answer, sizeof answer);
    length += sizeof answer;
    if (::inet_pton(AF_INET, ipv4, message + length) != 1) return 0;
    return length + 4;
}

// The outcome of a non-blocking connect, awaited for at most five seconds.
void awaitConnection(int socket) {
    pollfd descriptor{socket, POLLOUT, 0};
    if (::poll(&descriptor, 1, 5000) != 1) {
        say("failed ETIMEDOUT");
        return;
    }
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
    say(error == 0 ? std::string("connected") : std::string("failed ") + errorName(error));
}

int childConnect(const char* host, int port, bool exec) {
    sockaddr_storage peer;
    socklen_t length = 0;
    if (!address(host, port, peer, length)) return 2;
    const int socket = ::socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int execed[2];
    if (socket < 0 || ::pipe2(execed, O_CLOEXEC) < 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::connect(socket, reinterpret_cast<sockaddr*>(&peer), length);
        if (exec) {
            ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
        }
        ::_exit(0);
    }
    ::close(execed[1]);
    if (exec) {
        // The pipe closes when the child's exec succeeds.
        char byte = 0;
        while (::read(execed[0], &byte, 1) < 0 && errno == EINTR) {
        }
        say("child execed");
    } else {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        say("child gone");
    }
    awaitConnection(socket);
    if (exec) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return 0;
}

// A datagram of another IP protocol than TCP and UDP: UDP-Lite to a port,
// or an ICMP echo request through a ping socket. "failed ..." when the
// socket cannot be made or the datagram is not sent.
int otherSend(const std::string& protocol, const char* host, int port) {
    sockaddr_storage peer;
    socklen_t length = 0;
    if (!address(host, port, peer, length)) return 2;
    const bool ipv6 = peer.ss_family == AF_INET6;
    int number = IPPROTO_UDPLITE;
    if (protocol == "icmp") {
        number = ipv6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    } else if (protocol != "udplite") {
        return 2;
    }
    const int socket = ::socket(peer.ss_family, SOCK_DGRAM, number);
    if (socket < 0) {
        say(std::string("failed ") + errorName(errno));
        return 0;
    }
    std::uint8_t message[16] = {};
    if (protocol == "icmp") message[0] = static_cast<std::uint8_t>(ipv6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO);
    if (::sendto(socket, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&peer), length) < 0) {
        say(std::string("failed ") + errorName(errno));
    } else {
        say("sent");
    }
    ::close(socket);
    return 0;
}

void awaitTrigger(const char* trigger) {
    while (::access(trigger, F_OK) != 0) ::usleep(10000);
}

// Connects with the exe link pointed at another program, through the helper
// library (see exe_link_repointer.c).
int repointAndConnect(const char* library, const char* program, const char* host, int port) {
    using Repoint = void (*)(const unsigned long (*)[2], int, prctl_mm_map*, int, const sockaddr*, socklen_t, int);
    void* helper = ::dlopen(library, RTLD_NOW);
    if (helper == nullptr) return 1;
    const auto repoint = reinterpret_cast<Repoint>(::dlsym(helper, "repoint_exe_and_connect"));
    sockaddr_storage peer;
    socklen_t length = 0;
    if (repoint == nullptr || !address(host, port, peer, length)) return 2;
    const int target = ::open(program, O_RDONLY | O_CLOEXEC);
    const int socket = ::socket(peer.ss_family, SOCK_STREAM, 0);
    if (target < 0 || socket < 0) return 1;
    timeval timeout{3, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Every mapping of this program's own file.
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    unsigned long ranges[64][2];
    int count = 0;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line) && count < 64) {
        const auto slash = line.find('/');
        if (slash == std::string::npos || line.substr(slash) != self) continue;
        unsigned long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2) {
            ranges[count][0] = start;
            ranges[count][1] = end;
            ++count;
        }
    }
    // The memory map stays as it is (only the exe link changes): its
    // addresses as /proc states them.
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    std::istringstream after(stat.substr(stat.rfind(')') + 2));
    std::vector<unsigned long long> fields{0, 0};  // fields 1 and 2 (pid, comm) are before
    for (unsigned long long value = 0; after >> value || !after.eof();) {
        if (after.fail()) {  // the state letter
            after.clear();
            after.ignore(2);
            fields.push_back(0);
            continue;
        }
        fields.push_back(value);
    }
    if (fields.size() <= 51) return 1;
    prctl_mm_map map{};
    map.start_code = fields[25];
    map.end_code = fields[26];
    map.start_stack = fields[27];
    map.start_data = fields[44];
    map.end_data = fields[45];
    map.start_brk = fields[46];
    map.brk = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    map.arg_start = fields[47];
    map.arg_end = fields[48];
    map.env_start = fields[49];
    map.env_end = fields[50];
    map.exe_fd = static_cast<std::uint32_t>(target);
    // Without the capability here, in a user namespace of its own, as any user may.
    if (::prctl(PR_CAPBSET_READ, CAP_CHECKPOINT_RESTORE) != 1 || ::geteuid() != 0) ::unshare(CLONE_NEWUSER);
    std::fflush(stdout);
    repoint(ranges, count, &map, socket, reinterpret_cast<sockaddr*>(&peer), length, STDOUT_FILENO);
    return 1;  // not reached
}

}  // namespace

int main(int argc, char** argv) {
    if (std::string(argc > 1 ? argv[1] : "") == "other-send" && argc == 5) {
        return otherSend(argv[2], argv[3], std::atoi(argv[4]));
    }
    if (std::string(argc > 1 ? argv[1] : "") == "child-connect-exit-on" && argc == 5) {
        say("ready");
        awaitTrigger(argv[2]);
        return childConnect(argv[3], std::atoi(argv[4]), false);
    }
    if (std::string(argc > 1 ? argv[1] : "") == "repoint-connect" && argc == 6) {
        return repointAndConnect(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    }
    const std::string command = argc > 1 ? argv[1] : "";
    if ((command == "tcp-hold" || command == "tcp-connect") && argc == 4) {
        const int socket = connectTo(argv[2], std::atoi(argv[3]));
        if (socket == -2) return 2;
        if (socket < 0) return 1;
        if (command == "tcp-hold") waitForEnd(socket);
        ::close(socket);
        return 0;
    }
    if (command == "tcp-connect-via" && argc == 5) {
        const int socket = connectTo(argv[3], std::atoi(argv[4]), argv[2]);
        if (socket == -2) return 2;
        if (socket < 0) return 1;
        ::close(socket);
        return 0;
    }
    if (command == "udp-send" && argc == 5) {
        sockaddr_storage peer;
        socklen_t length = 0;
        if (!address(argv[2], std::atoi(argv[3]), peer, length)) return 2;
        const int socket = ::socket(peer.ss_family, SOCK_DGRAM, 0);
        for (int i = 0; i < std::atoi(argv[4]); ++i) {
            ::sendto(socket, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), length);
        }
        say("sent");
        // Like an app awaiting an answer, the socket stays open a moment.
        timeval wait{1, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char answer[16];
        [[maybe_unused]] const auto ignored = ::recv(socket, answer, sizeof answer, 0);
        return 0;
    }
    if (command == "dns-answer" && argc == 5) {
        std::uint8_t message[512];
        const std::size_t length = dnsAnswer(message, 0x1234, argv[3], argv[4]);
        if (length == 0) return 2;
        sockaddr_storage peer;
        socklen_t peerLength = 0;
        if (!address(argv[2], 5353, peer, peerLength)) return 2;
        const int socket = ::socket(peer.ss_family, SOCK_DGRAM, 0);
        sockaddr_storage local;
        socklen_t localLength = 0;
        address(peer.ss_family == AF_INET ? "0.0.0.0" : "::", 53, local, localLength);
        if (::bind(socket, reinterpret_cast<sockaddr*>(&local), localLength) < 0) return 1;
        ::sendto(socket, message, length, 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
        say("answered");
        return 0;
    }
    if (command == "dns-serve" && argc == 4) {
        const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_storage local;
        socklen_t localLength = 0;
        address("0.0.0.0", 53, local, localLength);
        if (::bind(socket, reinterpret_cast<sockaddr*>(&local), localLength) < 0) return 1;
        say("listening");
        std::uint8_t query[512];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        timeval wait{20, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const ssize_t received =
            ::recvfrom(socket, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 12) return 1;
        std::uint8_t message[512];
        const std::size_t length = dnsAnswer(message, static_cast<std::uint16_t>(query[0] << 8 | query[1]), argv[2], argv[3]);
        if (length == 0) return 2;
        ::sendto(socket, message, length, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        say("answered");
        return 0;
    }
    if (command == "dns-query" && argc == 4) {
        std::uint8_t message[512];
        // A query is the answer's question without the answer record.
        std::size_t length = dnsAnswer(message, 0x4a5b, argv[3], "0.0.0.0");
        if (length == 0) return 2;
        length -= 16;
        message[2] = 0x01, message[3] = 0x00, message[7] = 0;  // a query asking for recursion, no answers
        sockaddr_storage peer;
        socklen_t peerLength = 0;
        if (!address(argv[2], 53, peer, peerLength)) return 2;
        const int socket = ::socket(peer.ss_family, SOCK_DGRAM, 0);
        ::sendto(socket, message, length, 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
        timeval wait{2, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::uint8_t answer[512];
        say(::recv(socket, answer, sizeof answer, 0) > 0 ? "answered" : "unanswered");
        return 0;
    }
    if (command == "tcp-connect-marked" && argc == 5) {
        sockaddr_storage peer;
        socklen_t length = 0;
        if (!address(argv[3], std::atoi(argv[4]), peer, length)) return 2;
        const int socket = ::socket(peer.ss_family, SOCK_STREAM, 0);
        const unsigned mark = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0));
        if (::setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) return 1;
        timeval timeout{3, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&peer), length) == 0;
        say(connected ? std::string("connected") : std::string("failed ") + errorName(errno));
        return 0;
    }
    if ((command == "udp-send-close" && argc == 4) || (command == "udp-send-from" && argc == 5)) {
        const bool bound = command == "udp-send-from";
        sockaddr_storage peer;
        socklen_t length = 0;
        if (!address(argv[bound ? 3 : 2], std::atoi(argv[bound ? 4 : 3]), peer, length)) return 2;
        const int socket = ::socket(peer.ss_family, SOCK_DGRAM, 0);
        if (bound) {
            const int on = 1;
            ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_storage local;
            socklen_t localLength = 0;
            address(peer.ss_family == AF_INET ? "0.0.0.0" : "::", std::atoi(argv[2]), local, localLength);
            if (::bind(socket, reinterpret_cast<sockaddr*>(&local), localLength) < 0) return 1;
        }
        ::sendto(socket, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), length);
        ::close(socket);
        say("sent");
        return 0;
    }
    if (command == "udp-send-checked" && argc == 4) {
        sockaddr_storage peer;
        socklen_t length = 0;
        if (!address(argv[2], std::atoi(argv[3]), peer, length)) return 2;
        const int socket = ::socket(peer.ss_family, SOCK_DGRAM, 0);
        if (::sendto(socket, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), length) == 1) {
            say("sent");
        } else {
            say(std::string("failed ") + errorName(errno));
        }
        return 0;
    }
    if (command == "raw-send" && argc == 5) {
        sockaddr_ll link;
        const int socket = packetSocket(argv[2], link);
        std::uint8_t frame[128];
        const std::size_t length = rawFrame(argv[3], frame, sizeof frame);
        if (socket < 0 || length == 0) return 1;
        int sent = 0;
        for (int i = 0; i < std::atoi(argv[4]); ++i) {
            if (::sendto(socket, frame, length, 0, reinterpret_cast<sockaddr*>(&link), sizeof link) ==
                static_cast<ssize_t>(length)) {
                ++sent;
            }
        }
        say("sent " + std::to_string(sent));
        return 0;
    }
    if (command == "raw-count" && argc == 4) {
        sockaddr_ll link;
        const int socket = packetSocket(argv[2], link);
        if (socket < 0) return 1;
        say("listening");
        int count = 0;
        std::uint8_t buffer[2048];
        pollfd descriptor{socket, POLLIN, 0};
        for (int idle = 0; idle < 6000 && ::access(argv[3], F_OK) != 0;) {
            if (::poll(&descriptor, 1, 10) != 1) {
                ++idle;
                continue;
            }
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            const ssize_t length =
                ::recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            // This host's own frames going out are not ones that reached it.
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            if (length >= static_cast<ssize_t>(sizeof frameMarker) &&
                std::search(buffer, buffer + length, frameMarker, frameMarker + sizeof frameMarker) !=
                    buffer + length) {
                say("got " + std::to_string(++count));
            }
        }
        say("received " + std::to_string(count));
        return 0;
    }
    if (command == "udp-count" && argc == 4) {
        const int socket = boundDualStack(SOCK_DGRAM, std::atoi(argv[2]));
        if (socket < 0) return 1;
        say("listening");
        int count = 0;
        char buffer[64];
        pollfd descriptor{socket, POLLIN, 0};
        // Ten-millisecond looks at the trigger, a minute at most.
        for (int idle = 0; idle < 6000 && ::access(argv[3], F_OK) != 0;) {
            if (::poll(&descriptor, 1, 10) == 1 && ::recv(socket, buffer, sizeof buffer, 0) >= 0) {
                say("got " + std::to_string(++count));
            } else {
                ++idle;
            }
        }
        say("received " + std::to_string(count));
        return 0;
    }
    if (command == "udp-send-on" && argc == 5) {
        sockaddr_storage peer;
        socklen_t length = 0;
        if (!address(argv[3], std::atoi(argv[4]), peer, length)) return 2;
        const int socket = ::socket(peer.ss_family, SOCK_DGRAM, 0);
        say("ready");
        for (int waited = 0; ::access(argv[2], F_OK) != 0; ++waited) {
            if (waited == 2000) return 1;
            ::usleep(10'000);
        }
        ::sendto(socket, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), length);
        say("sent");
        return 0;
    }
    if (command == "udp-send-hop-by-hop" && argc == 5) {
        sockaddr_storage peer;
        socklen_t length = 0;
        if (!address(argv[2], std::atoi(argv[3]), peer, length) || peer.ss_family != AF_INET6) return 2;
        const int socket = ::socket(AF_INET6, SOCK_DGRAM, 0);
        // Next header (set by the kernel), length 0 (8 bytes), then a PadN
        // option filling the remaining six bytes.
        const std::uint8_t options[8] = {0, 0, 1, 4, 0, 0, 0, 0};
        if (::setsockopt(socket, IPPROTO_IPV6, IPV6_HOPOPTS, options, sizeof options) < 0) {
            say(std::string("failed ") + errorName(errno));
            return 1;
        }
        for (int i = 0; i < std::atoi(argv[4]); ++i) {
            ::sendto(socket, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), length);
        }
        say("sent");
        return 0;
    }
    if (command == "tcp-connect-many" && argc == 5) {
        sockaddr_storage peer;
        socklen_t length = 0;
        if (!address(argv[2], std::atoi(argv[3]), peer, length)) return 2;
        int connected = 0;
        for (int i = 0; i < std::atoi(argv[4]); ++i) {
            const int socket = ::socket(peer.ss_family, SOCK_STREAM, 0);
            timeval timeout{3, 0};
            ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            if (::connect(socket, reinterpret_cast<sockaddr*>(&peer), length) == 0) ++connected;
            ::close(socket);
        }
        say("connected " + std::to_string(connected));
        return 0;
    }
    if (command == "tcp-sink" && argc == 4) {
        const int listener = boundDualStack(SOCK_STREAM, std::atoi(argv[2]));
        if (listener < 0 || ::listen(listener, 512) < 0) {
            say(std::string("failed ") + errorName(errno));
            return 1;
        }
        say("listening");
        int accepted = 0;
        for (; accepted < std::atoi(argv[3]); ++accepted) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) break;
            ::close(connection);
        }
        say("accepted " + std::to_string(accepted));
        return 0;
    }
    if ((command == "child-connect-exit" || command == "child-connect-exec") && argc == 4) {
        return childConnect(argv[2], std::atoi(argv[3]), command == "child-connect-exec");
    }
    if (command == "tcp-serve" && argc == 4) {
        const int listener = boundDualStack(SOCK_STREAM, std::atoi(argv[2]));
        if (listener < 0 || ::listen(listener, 16) < 0) {
            say(std::string("failed ") + errorName(errno));
            return 1;
        }
        say("listening");
        for (int i = 0; i < std::atoi(argv[3]); ++i) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) return 1;
            say("accepted");
            waitForEnd(connection);
            ::close(connection);
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: flow_probe tcp-hold|tcp-connect ADDRESS PORT | tcp-connect-via DEVICE ADDRESS PORT |\n"
                 "       udp-send ADDRESS PORT COUNT |\n"
                 "       dns-answer ADDRESS NAME IPV4 | tcp-serve PORT COUNT |\n"
                 "       tcp-connect-marked MARK ADDRESS PORT | udp-send-close ADDRESS PORT |\n"
                 "       udp-send-from PORT ADDRESS PORT | udp-count PORT TRIGGER |\n"
                 "       child-connect-exit|child-connect-exec ADDRESS PORT |\n"
                 "       tcp-connect-many ADDRESS PORT COUNT | tcp-sink PORT COUNT |\n"
                 "       udp-send-on TRIGGER ADDRESS PORT | udp-send-hop-by-hop ADDRESS PORT COUNT |\n"
                 "       dns-serve NAME IPV4 | dns-query ADDRESS NAME |\n"
                 "       other-send udplite|icmp ADDRESS PORT | child-connect-exit-on TRIGGER ADDRESS PORT |\n"
                 "       repoint-connect LIBRARY PROGRAM ADDRESS PORT\n");
    return 2;
}
