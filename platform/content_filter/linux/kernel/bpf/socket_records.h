// What the socket programs record and user space reads back: the owner of
// each socket as it was when it acted on the socket, the path of each
// program seen acting, the socket each new outbound packet came from, and
// the verdicts given to sockets. Plain C: compiled into the kernel programs
// and read by the C++ side.
#ifndef LODESTAR_SOCKET_RECORDS_H
#define LODESTAR_SOCKET_RECORDS_H

#include <linux/types.h>

// Bytes of a program's path kept; a longer path is not kept at all.
#define SOCKET_RECORD_PATH_LIMIT 1024

// Processes whose program is kept from their exec on; beyond it a process
// is named by its exe link and counted as lost.
#define SOCKET_RECORD_PROCESS_LIMIT 131072

// The file a process ran when it acted: the kernel's device number of its
// file system, its inode and its change time. The change time moves with
// every write to the file, so an equal stamp names the same bytes.
struct socket_record_program {
    __u64 inode;
    __s64 change_seconds;
    __u32 change_nanoseconds;
    __u32 device;  // the kernel's encoding: major << 20 | minor; 0 when the actor runs no file
};

// The owner of a socket: the process that last created, connected, bound,
// sent to an address or accepted on it, with the program it ran then.
struct socket_record_owner {
    __u32 token[8];  // auid, euid, egid, ruid, rgid, pid, asid, pid version
    struct socket_record_program program;
};

// An outbound first packet's socket, and that socket's owner as the record
// named it when the packet left (has_owner 0: the record did not know it).
struct socket_record_packet {
    __u64 cookie;
    struct socket_record_owner owner;
    __u32 has_owner;
    __u32 reserved;
};

struct socket_record_path {
    __u32 length;
    char bytes[SOCKET_RECORD_PATH_LIMIT];
};

// One direction of a flow as this host sees it. Addresses in network order
// (IPv4 in the first four bytes), ports in host order. Aligned to eight, so
// the programs may compare it a word at a time; its size is a multiple of
// eight, so the alignment moves nothing.
struct __attribute__((aligned(8))) socket_record_tuple {
    __u8 family;    // AF_INET or AF_INET6
    __u8 protocol;  // IPPROTO_TCP or IPPROTO_UDP
    __u16 local_port;
    __u16 remote_port;
    __u16 reserved;
    __u8 local_address[16];
    __u8 remote_address[16];
};

// A socket and the remote end one of its flows goes to.
struct socket_record_peer {
    __u64 cookie;
    __u8 family;
    __u8 protocol;
    __u16 remote_port;
    __u32 reserved;
    __u8 remote_address[16];
};

#define SOCKET_RECORD_ALLOWED 1
#define SOCKET_RECORD_DROPPED 2
// Reported to user space and not judged yet: a flow of another network
// namespace, where no flow rules queue packets.
#define SOCKET_RECORD_SEEN 3

// A program's verdict as the data provider gave it to one of its flows, per
// account (effective user) and direction, so that its next flows are
// decided in the kernel. Only outbound flows are decided there.
#define SOCKET_RECORD_OUTBOUND 2
struct socket_record_subject {
    struct socket_record_program program;
    __u32 user;
    __u32 direction;
};

// A verdict holds only in the generation it was learned in; user space
// moves to a new generation whenever the policy may have changed.
struct socket_record_learned {
    __u64 generation;
    __u32 verdict;
    __u32 reserved;
};

struct socket_record_settings {
    __u64 generation;
    __u64 host_network;  // the network namespace cookie of the flow rules' namespace
    __u32 judging;       // 1 while a data provider takes flows
    __u32 reserved;
    // Moves after every verdict turned to dropped (a socket's flow, or a
    // program's): what the kernel remembered passing before no longer holds.
    __u64 drops;
};

// A new outbound flow decided or seen in the kernel, reported to user space
// once, so the data provider still records it. Reported at connect or send
// time, the local end is what the socket had bound by then (port 0 when
// none); reported by the matcher, it is the first packet's.
struct socket_record_flow {
    struct socket_record_tuple tuple;
    struct socket_record_owner owner;
    __u64 cookie;
    __u32 verdict;         // ALLOWED, DROPPED or SEEN
    __u32 other_network;   // 1: a socket of another network namespace
    // Nonzero: no flow but a socket of this protocol (neither TCP nor UDP),
    // refused at its creation; the tuple then has its family alone.
    __u32 socket_protocol;
    __u32 reserved;
};

// Traffic is counted per program file and account, under a 64-bit key the
// programs and user space derive alike from the owner's program and
// effective user, mixed with a seed drawn at load: an 8-byte key is read
// and written whole, where a 32-byte one could be read half-changed. A
// socket no operation named an owner of (opened before the programs were
// attached), or one whose owner runs no program file, counts under its
// user with this bit set.
#define SOCKET_RECORD_TRAFFIC_UNOWNED (1ULL << 63)
#define SOCKET_RECORD_TRAFFIC_LIMIT 16384

// Bytes are the IP packets' lengths, headers included (a GSO or GRO
// aggregate counts its first header only); packets count an aggregate's
// segments. created: when the counter was made (on the CPU that made it,
// zero on the others), so a counter pushed out and made again is told
// from one that was there all along.
struct socket_record_traffic {
    __u64 bytes_in;
    __u64 bytes_out;
    __u64 packets_in;
    __u64 packets_out;
    __u64 created;
};

static inline __u64 socket_record_mix(__u64 x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

static inline __u64 socket_record_traffic_key(__u64 seed, const struct socket_record_program *program, __u32 user) {
    __u64 key = socket_record_mix(seed ^ program->inode);
    key = socket_record_mix(key ^ (__u64)program->change_seconds);
    key = socket_record_mix(key ^ (((__u64)program->change_nanoseconds << 32) | program->device));
    key = socket_record_mix(key ^ user);
    return key & ~SOCKET_RECORD_TRAFFIC_UNOWNED;
}

#endif
