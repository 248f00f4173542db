// Socket records kept in the kernel, so that what a flow's verdict depends
// on is taken when the app acts, not later from /proc:
// - per socket cookie, the owner: the process that created, connected,
//   sent to an address or bound the socket, with its credentials and the
//   file it ran at that moment (cgroup programs on the root cgroup v2);
// - per program file, its path, named from the kernel's dentries;
// - per outbound flow packet, the socket it came from, and per socket and
//   remote end, the verdict given (two packet matchers the flow rules run).
// The cgroup programs observe, and decide only for a program whose verdict
// user space has learned: one known to be blocked is refused at connect and
// at send, before a packet leaves. A known, allowed program's flow passes
// the allowed matcher at its first packet without being queued. Either way
// the flow is reported once through a ring buffer, so it is still recorded.
// Sockets of other network namespaces, which have no flow rules, are
// reported at connect and send, and their packets held to their flow's
// verdict (other_network_packets.bpf.h).
// The program a process runs is the file its exec loaded, named in the
// kernel at the exec and carried across fork, never the exe link at the
// socket operation: a process may re-point that link at another program
// (program_identity.bpf.h).
// Every packet that passes is counted, in bytes and packets each way, for
// its socket's owner's program file and account (the traffic map), which
// user space sums per app.

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>

#include "platform/content_filter/linux/kernel/bpf/socket_records.h"
#include "platform/system/linux/bpf/kernel_files.bpf.h"
#include "platform/system/linux/bpf/task_token.bpf.h"

#include "platform/content_filter/linux/kernel/bpf/program_identity.bpf.h"

#define AF_INET 2
#define AF_INET6 10
#define PROTOCOL_TCP 6
#define PROTOCOL_UDP 17
#define SOCKET_STREAM 1
#define SOCKET_DATAGRAM 2
#define IPV6_HOP_BY_HOP 0
#define IPV6_ROUTING 43
#define IPV6_FRAGMENT 44
#define IPV6_DESTINATION 60
#define EXTENSION_HEADER_LIMIT 9  // the transport header after at most eight

// Bounded: the least recently used entries go first. A released socket's
// owner stays until it is pushed out, so a flow whose socket is closed
// before it is judged still has its owner; cookies are never reused.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, struct socket_record_owner);
} socket_owners SEC(".maps");

// The socket each outbound first packet came from, with its owner, noted by
// the matcher just before the packet is queued. Four times what the flow
// queues hold (two of 4096), so that a storm of new flows cannot push out a
// note before its packet is read: the kernel's LRU evicts approximately.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 32768);
    __type(key, struct socket_record_tuple);
    __type(value, struct socket_record_packet);
} packet_sockets SEC(".maps");

// The note being written, too large for the program's stack.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct socket_record_packet);
} packet_note SEC(".maps");

// Verdicts per socket and remote end, written by user space.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, struct socket_record_peer);
    __type(value, __u32);
} socket_verdicts SEC(".maps");

// Verdicts learned per program, account and direction.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, struct socket_record_subject);
    __type(value, struct socket_record_learned);
} learned_verdicts SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct socket_record_settings);
} settings SEC(".maps");

// Flows decided or seen here; a full buffer sends the flow to the queue
// instead (or, in another namespace, reports it at its next operation).
#define FLOW_REPORTS_BYTES (4 << 20)
#define FLOW_REPORTS_WAKE_BYTES (FLOW_REPORTS_BYTES / 4)
struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, FLOW_REPORTS_BYTES);
} flow_reports SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} flow_reports_lost SEC(".maps");

// Sockets of another network namespace than the flow rules', marked at
// their creation or first connect or send: their packets have no rules to
// go through, so the packet programs below hold them to their verdicts.
struct other_network_socket {
    // Guards the rest: CPUs sending on one socket write it at once, and a
    // mixed read could pass a flow never judged.
    struct bpf_spin_lock lock;
    __u32 has_owner;
    // The flow its packets last passed on their verdict, and the settings'
    // generation and drop count read before that verdict: while both stand,
    // a packet of that flow passes at the cost of this look-up (a connected
    // socket's every packet after its first).
    __u64 generation;
    __u64 drops;
    struct socket_record_tuple passed;
    // The socket's owner as it last created, connected or sent to an
    // address on it, kept with the socket, where no other socket's record
    // can push it out.
    struct socket_record_owner owner;
};
struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct other_network_socket);
} other_network_sockets SEC(".maps");

// Packets of those sockets dropped: held until judged, or refused.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 2);
    __type(key, __u32);
    __type(value, __u64);
} other_network_drops SEC(".maps");
#define DROPS_HELD 0
#define DROPS_REFUSED 1

// The key each socket's traffic counts under, kept with the socket and
// copied to the sockets a listener accepts, so a server's connections
// count under the program that bound it.
struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
    __type(key, int);
    __type(value, __u64);
} socket_traffic_keys SEC(".maps");

// Traffic per program file and account (socket_records.h). Bounded: the
// least recently counted go first; user space reads the counts every
// second or so and keeps the sums.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_PERCPU_HASH);
    __uint(max_entries, SOCKET_RECORD_TRAFFIC_LIMIT);
    __type(key, __u64);
    __type(value, struct socket_record_traffic);
} traffic SEC(".maps");

// Drawn by user space before the programs load.
const volatile __u64 traffic_seed = 0;
// Nonzero: nothing is counted (to measure what counting costs).
__u32 traffic_paused = 0;

// Called wherever an owner is recorded on a socket the program holds.
static __always_inline void note_traffic_key(void *socket, const struct socket_record_owner *owner) {
    if (!socket) return;
    // An actor with no program file (a kernel thread) is no app.
    const __u64 key = owner->program.device || owner->program.inode
                          ? socket_record_traffic_key(traffic_seed, &owner->program, owner->token[1])
                          : SOCKET_RECORD_TRAFFIC_UNOWNED | owner->token[1];
    __u64 *noted = bpf_sk_storage_get(&socket_traffic_keys, socket, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (noted && *noted != key) *noted = key;
}

// Records the current process as the socket's owner, in *out too, and as
// the account and program its traffic counts under; nonzero when the
// process could not be read.
static __always_inline int record_owner(__u64 cookie, struct bpf_sock *socket, struct socket_record_owner *out) {
    struct socket_record_owner owner = {};
    if (read_task_token((struct task_struct *)bpf_get_current_task(), owner.token)) return -1;
    struct file *exe = current_program(&owner.program);
    // A process sending datagram after datagram leaves the entry alone
    // instead of rewriting it on every send.
    const struct socket_record_owner *known = bpf_map_lookup_elem(&socket_owners, &cookie);
    if (known) {
        const __u64 *a = (const __u64 *)known;
        const __u64 *b = (const __u64 *)&owner;
        int same = 1;
#pragma unroll
        for (int i = 0; i < (int)(sizeof owner / sizeof(__u64)); ++i) same &= a[i] == b[i];
        if (!same) bpf_map_update_elem(&socket_owners, &cookie, &owner, BPF_ANY);
    } else {
        bpf_map_update_elem(&socket_owners, &cookie, &owner, BPF_ANY);
    }
    // Also when the owner is unchanged: a path skipped earlier (the walk
    // space was busy) is named now.
    if (exe) remember_path(&owner.program, exe);
    note_traffic_key(socket, &owner);
    *out = owner;
    return 0;
}

static __always_inline void record_current_owner(struct bpf_sock *socket) {
    struct socket_record_owner owner;
    record_owner(bpf_get_socket_cookie(socket), socket, &owner);
}

static __always_inline const struct socket_record_settings *current_settings(void) {
    __u32 zero = 0;
    const struct socket_record_settings *s = bpf_map_lookup_elem(&settings, &zero);
    return s && s->judging ? s : 0;
}

// The verdict learned for the owner's program in this generation; 0: none.
static __always_inline __u32 learned_verdict(const struct socket_record_owner *owner,
                                             const struct socket_record_settings *s) {
    if (!owner->program.device && !owner->program.inode) return 0;
    struct socket_record_subject subject = {};
    subject.program = owner->program;
    subject.user = owner->token[1];  // the effective user
    subject.direction = SOCKET_RECORD_OUTBOUND;
    const struct socket_record_learned *learned = bpf_map_lookup_elem(&learned_verdicts, &subject);
    if (!learned || learned->generation != s->generation) return 0;
    return learned->verdict;
}

// Nonzero when the buffer is full.
static __always_inline int report_socket(const struct socket_record_tuple *tuple,
                                         const struct socket_record_owner *owner, __u64 cookie, __u32 verdict,
                                         __u32 other_network, __u32 socket_protocol) {
    struct socket_record_flow *report = bpf_ringbuf_reserve(&flow_reports, sizeof *report, 0);
    if (!report) {
        __u32 zero = 0;
        __u64 *lost = bpf_map_lookup_elem(&flow_reports_lost, &zero);
        if (lost) *lost += 1;
        return -1;
    }
    report->tuple = *tuple;
    report->owner = *owner;
    report->cookie = cookie;
    report->verdict = verdict;
    report->other_network = other_network;
    report->socket_protocol = socket_protocol;
    report->reserved = 0;
    // A wake-up per flow would put the reader on a CPU beside the very flow
    // it reports (measured: several µs on each new flow of a small machine):
    // the reader drains on a beat, and is woken only when a burst has
    // filled a quarter of the buffer.
    const __u64 waiting = bpf_ringbuf_query(&flow_reports, BPF_RB_AVAIL_DATA);
    bpf_ringbuf_submit(report, waiting > FLOW_REPORTS_WAKE_BYTES ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP);
    return 0;
}

static __always_inline int report_flow(const struct socket_record_tuple *tuple,
                                       const struct socket_record_owner *owner, __u64 cookie, __u32 verdict,
                                       __u32 other_network) {
    return report_socket(tuple, owner, cookie, verdict, other_network, 0);
}

static __always_inline void peer_of(__u64 cookie, const struct socket_record_tuple *tuple,
                                    struct socket_record_peer *peer) {
    peer->cookie = cookie;
    peer->family = tuple->family;
    peer->protocol = tuple->protocol;
    peer->remote_port = tuple->remote_port;
    __builtin_memcpy(peer->remote_address, tuple->remote_address, 16);
}

// An IPv4 address carried in IPv6 form (::ffff:a.b.c.d) leaves as IPv4,
// and is keyed as the packet will show it.
static __always_inline void unmap_ipv4(struct socket_record_tuple *tuple) {
    const __u32 *remote = (const __u32 *)tuple->remote_address;
    if (tuple->family != AF_INET6 || remote[0] || remote[1] || remote[2] != bpf_htonl(0xFFFF)) return;
    const __u32 *local = (const __u32 *)tuple->local_address;
    __u32 remote4 = remote[3];
    __u32 local4 = local[2] == bpf_htonl(0xFFFF) ? local[3] : 0;
    __builtin_memset(tuple->remote_address, 0, 16);
    __builtin_memset(tuple->local_address, 0, 16);
    __builtin_memcpy(tuple->remote_address, &remote4, 4);
    __builtin_memcpy(tuple->local_address, &local4, 4);
    tuple->family = AF_INET;
}

// At connect and at send to an address: a socket's flow to this remote end
// given a verdict already keeps it (a cut flow's datagrams are refused); a
// program known to be blocked is refused and its flow reported once; in
// another network namespace a new flow is reported once (decided when the
// program's verdict is known, seen otherwise). 1 lets the operation go on.
static __always_inline int judge_operation(struct bpf_sock_addr *address, __u64 cookie, int ipv6) {
    struct socket_record_owner owner;
    if (record_owner(cookie, address->sk, &owner)) return 1;
    const struct socket_record_settings *s = current_settings();
    if (!s) return 1;
    if (address->protocol != PROTOCOL_TCP && address->protocol != PROTOCOL_UDP) return 1;
    struct socket_record_tuple tuple = {};
    tuple.protocol = address->protocol;
    tuple.remote_port = bpf_ntohs((__u16)address->user_port);
    struct bpf_sock *socket = address->sk;
    if (!socket) return 1;
    tuple.local_port = (__u16)socket->src_port;
    if (ipv6) {
        tuple.family = AF_INET6;
        __u32 remote[4] = {address->user_ip6[0], address->user_ip6[1], address->user_ip6[2], address->user_ip6[3]};
        __u32 local[4] = {socket->src_ip6[0], socket->src_ip6[1], socket->src_ip6[2], socket->src_ip6[3]};
        __builtin_memcpy(tuple.remote_address, remote, 16);
        __builtin_memcpy(tuple.local_address, local, 16);
        unmap_ipv4(&tuple);
    } else {
        tuple.family = AF_INET;
        __u32 remote = address->user_ip4;
        __u32 local = socket->src_ip4;
        __builtin_memcpy(tuple.remote_address, &remote, 4);
        __builtin_memcpy(tuple.local_address, &local, 4);
    }
    struct socket_record_peer peer = {};
    peer_of(cookie, &tuple, &peer);
    const __u32 *given = bpf_map_lookup_elem(&socket_verdicts, &peer);
    if (given) return *given != SOCKET_RECORD_DROPPED;
    const __u32 other_network = bpf_get_netns_cookie(address) != s->host_network;
    if (other_network) {
        struct other_network_socket *mark =
            bpf_sk_storage_get(&other_network_sockets, socket, 0, BPF_SK_STORAGE_GET_F_CREATE);
        if (mark) {
            bpf_spin_lock(&mark->lock);
            mark->owner = owner;
            mark->has_owner = 1;
            bpf_spin_unlock(&mark->lock);
        }
    }
    const __u32 known = learned_verdict(&owner, s);
    if (known == SOCKET_RECORD_DROPPED) {
        __u32 verdict = SOCKET_RECORD_DROPPED;
        // Another CPU reported this very flow a moment ago.
        if (bpf_map_update_elem(&socket_verdicts, &peer, &verdict, BPF_NOEXIST)) return 0;
        // A full buffer loses the report (counted), never the refusal; the
        // flow's next attempt is reported afresh.
        if (report_flow(&tuple, &owner, cookie, SOCKET_RECORD_DROPPED, other_network)) {
            bpf_map_delete_elem(&socket_verdicts, &peer);
        }
        return 0;
    }
    // This namespace's flow rules judge its first packet.
    if (!other_network) return 1;
    __u32 verdict = known == SOCKET_RECORD_ALLOWED ? SOCKET_RECORD_ALLOWED : SOCKET_RECORD_SEEN;
    if (bpf_map_update_elem(&socket_verdicts, &peer, &verdict, BPF_NOEXIST)) return 1;
    if (report_flow(&tuple, &owner, cookie, verdict, other_network)) bpf_map_delete_elem(&socket_verdicts, &peer);
    return 1;
}

// An IP socket that is neither a TCP stream nor a UDP datagram socket
// (UDP-Lite, SCTP, MPTCP, ICMP echo, raw): its flows are not recorded, so a
// program known to be blocked may not open one at all. Reported once, with
// no addresses, so the refusal is counted.
static __always_inline int other_protocol(const struct bpf_sock *socket) {
    if (socket->family != AF_INET && socket->family != AF_INET6) return 0;
    if (socket->type == SOCKET_STREAM && socket->protocol == PROTOCOL_TCP) return 0;
    if (socket->type == SOCKET_DATAGRAM && socket->protocol == PROTOCOL_UDP) return 0;
    return 1;
}

SEC("cgroup/sock_create")
int record_creator(struct bpf_sock *socket) {
    const __u64 cookie = bpf_get_socket_cookie(socket);
    struct socket_record_owner owner;
    if (record_owner(cookie, socket, &owner)) return 1;
    {
        __u32 zero = 0;
        const struct socket_record_settings *known = bpf_map_lookup_elem(&settings, &zero);
        if (known && known->host_network && bpf_get_netns_cookie(socket) != known->host_network &&
            (socket->family == AF_INET || socket->family == AF_INET6)) {
            struct other_network_socket *mark =
                bpf_sk_storage_get(&other_network_sockets, socket, 0, BPF_SK_STORAGE_GET_F_CREATE);
            if (mark) {
                bpf_spin_lock(&mark->lock);
                mark->owner = owner;
                mark->has_owner = 1;
                bpf_spin_unlock(&mark->lock);
            }
        }
    }
    if (!other_protocol(socket)) return 1;
    const struct socket_record_settings *s = current_settings();
    if (!s || learned_verdict(&owner, s) != SOCKET_RECORD_DROPPED) return 1;
    struct socket_record_tuple tuple = {};
    tuple.family = (__u8)socket->family;
    const __u32 other_network = bpf_get_netns_cookie(socket) != s->host_network;
    // A raw socket's protocol may be TCP's or UDP's number; reported as it is.
    const __u32 protocol = socket->protocol;
    report_socket(&tuple, &owner, cookie, SOCKET_RECORD_DROPPED, other_network, protocol ? protocol : 255);
    return 0;
}

SEC("cgroup/post_bind4")
int record_binder4(struct bpf_sock *socket) {
    record_current_owner(socket);
    return 1;
}

SEC("cgroup/post_bind6")
int record_binder6(struct bpf_sock *socket) {
    record_current_owner(socket);
    return 1;
}

SEC("cgroup/connect4")
int record_connector4(struct bpf_sock_addr *address) {
    return judge_operation(address, bpf_get_socket_cookie(address), 0);
}

SEC("cgroup/connect6")
int record_connector6(struct bpf_sock_addr *address) {
    return judge_operation(address, bpf_get_socket_cookie(address), 1);
}

SEC("cgroup/sendmsg4")
int record_sender4(struct bpf_sock_addr *address) {
    return judge_operation(address, bpf_get_socket_cookie(address), 0);
}

SEC("cgroup/sendmsg6")
int record_sender6(struct bpf_sock_addr *address) {
    return judge_operation(address, bpf_get_socket_cookie(address), 1);
}

// The flow of an outbound packet as the flow rules see it at the output
// hook, where the packet starts at its IP header. Only a first fragment, or
// an unfragmented packet, whose transport header follows the IP header
// directly; anything else is left to user space, which walks extension
// headers. Nonzero when the packet is not read.
static __always_inline int read_flow(struct __sk_buff *skb, struct socket_record_tuple *tuple) {
    __u8 first = 0;
    if (bpf_skb_load_bytes(skb, 0, &first, 1)) return -1;
    __u32 transport = 0;
    if ((first >> 4) == 4) {
        __u8 header[20];
        if (bpf_skb_load_bytes(skb, 0, header, sizeof header)) return -1;
        if (((header[6] << 8) | header[7]) & 0x1FFF) return -1;  // a later fragment: no ports
        tuple->family = AF_INET;
        tuple->protocol = header[9];
        __builtin_memcpy(tuple->local_address, &header[12], 4);
        __builtin_memcpy(tuple->remote_address, &header[16], 4);
        transport = (__u32)(header[0] & 0x0F) * 4;
    } else if ((first >> 4) == 6) {
        __u8 header[40];
        if (bpf_skb_load_bytes(skb, 0, header, sizeof header)) return -1;
        tuple->family = AF_INET6;
        __builtin_memcpy(tuple->local_address, &header[8], 16);
        __builtin_memcpy(tuple->remote_address, &header[24], 16);
        // Extension headers are walked as the reader walks them (at most
        // eight), so every packet the reader can judge, the matcher can read.
        __u8 next = header[6];
        transport = 40;
#pragma unroll
        for (int hop = 0; hop < EXTENSION_HEADER_LIMIT; ++hop) {
            if (next == PROTOCOL_TCP || next == PROTOCOL_UDP) break;
            __u8 extension[4];
            if (transport > 4096 || bpf_skb_load_bytes(skb, transport, extension, sizeof extension)) return -1;
            if (next == IPV6_HOP_BY_HOP || next == IPV6_ROUTING || next == IPV6_DESTINATION) {
                next = extension[0];
                transport += ((__u32)extension[1] + 1) * 8;
            } else if (next == IPV6_FRAGMENT) {
                if ((((extension[2] << 8) | extension[3]) & 0xFFF8) != 0) return -1;  // a later fragment
                next = extension[0];
                transport += 8;
            } else {
                return -1;
            }
        }
        tuple->protocol = next;
    } else {
        return -1;
    }
    if (tuple->protocol != PROTOCOL_TCP && tuple->protocol != PROTOCOL_UDP) return -1;
    __u16 ports[2];
    if (transport < 20 || transport > 4096 || bpf_skb_load_bytes(skb, transport, ports, sizeof ports)) return -1;
    tuple->local_port = bpf_ntohs(ports[0]);
    tuple->remote_port = bpf_ntohs(ports[1]);
    return 0;
}

static __always_inline __u32 verdict_of(struct __sk_buff *skb, __u64 cookie, struct socket_record_tuple *tuple) {
    if (read_flow(skb, tuple)) return 0;
    struct socket_record_peer peer = {};
    peer_of(cookie, tuple, &peer);
    const __u32 *verdict = bpf_map_lookup_elem(&socket_verdicts, &peer);
    return verdict ? *verdict : 0;
}

// Matches a packet whose socket's flow to this remote end was dropped.
SEC("socket")
int socket_flow_dropped(struct __sk_buff *skb) {
    __u64 cookie = bpf_get_socket_cookie(skb);
    if (!cookie) return 0;
    struct socket_record_tuple tuple = {};
    return verdict_of(skb, cookie, &tuple) == SOCKET_RECORD_DROPPED;
}

// Matches a packet whose socket's flow to this remote end was allowed, and
// a packet no socket sent (there is no app to judge). Otherwise notes the
// packet's socket and its owner for the reader that is about to judge it.
SEC("socket")
int socket_flow_allowed(struct __sk_buff *skb) {
    __u64 cookie = bpf_get_socket_cookie(skb);
    if (!cookie) return 1;
    struct socket_record_tuple tuple = {};
    const __u32 given = verdict_of(skb, cookie, &tuple);
    if (given == SOCKET_RECORD_ALLOWED) return 1;
    if (!tuple.family) return 0;
    const struct socket_record_owner *owner = bpf_map_lookup_elem(&socket_owners, &cookie);
    // A program known to be allowed: this flow is allowed here, once,
    // and reported instead of queued.
    const struct socket_record_settings *s = current_settings();
    if (!given && owner && s && learned_verdict(owner, s) == SOCKET_RECORD_ALLOWED) {
        struct socket_record_peer peer = {};
        peer_of(cookie, &tuple, &peer);
        __u32 verdict = SOCKET_RECORD_ALLOWED;
        if (!bpf_map_update_elem(&socket_verdicts, &peer, &verdict, BPF_NOEXIST)) {
            if (!report_flow(&tuple, owner, cookie, SOCKET_RECORD_ALLOWED, 0)) return 1;
            bpf_map_delete_elem(&socket_verdicts, &peer);
        } else {
            // Another CPU decided this flow a moment ago.
            const __u32 *decided = bpf_map_lookup_elem(&socket_verdicts, &peer);
            if (decided && *decided == SOCKET_RECORD_ALLOWED) return 1;
        }
    }
    __u32 zero = 0;
    struct socket_record_packet *note = bpf_map_lookup_elem(&packet_note, &zero);
    if (!note) return 0;
    note->cookie = cookie;
    if (owner) {
        note->owner = *owner;
        note->has_owner = 1;
    } else {
        __builtin_memset(&note->owner, 0, sizeof note->owner);
        note->has_owner = 0;
    }
    note->reserved = 0;
    bpf_map_update_elem(&packet_sockets, &tuple, note, BPF_ANY);
    return 0;
}


#include "platform/content_filter/linux/kernel/bpf/other_network_packets.bpf.h"

// Every packet of the cgroup's sockets: counted for its socket's owner
// when it passes (a packet held or refused is not traffic).
static __always_inline void count_traffic(struct __sk_buff *skb, int outbound) {
    if (traffic_paused) return;
    struct bpf_sock *socket = skb->sk;
    if (!socket) return;
    socket = bpf_sk_fullsock(socket);
    if (!socket) return;
    const __u64 *noted = bpf_sk_storage_get(&socket_traffic_keys, socket, 0, 0);
    const __u64 key = noted ? *noted : SOCKET_RECORD_TRAFFIC_UNOWNED | bpf_get_socket_uid(skb);
    struct socket_record_traffic *count = bpf_map_lookup_elem(&traffic, &key);
    if (!count) {
        struct socket_record_traffic none = {};
        none.created = bpf_ktime_get_ns();
        bpf_map_update_elem(&traffic, &key, &none, BPF_NOEXIST);
        count = bpf_map_lookup_elem(&traffic, &key);
        if (!count) return;
    }
    // Per CPU, yet atomic: a soft interrupt's packet may come between the
    // read and the write of a sender's on the same CPU.
    const __u32 segments = skb->gso_segs ? skb->gso_segs : 1;
    if (outbound) {
        __sync_fetch_and_add(&count->bytes_out, skb->len);
        __sync_fetch_and_add(&count->packets_out, segments);
    } else {
        __sync_fetch_and_add(&count->bytes_in, skb->len);
        __sync_fetch_and_add(&count->packets_in, segments);
    }
}

SEC("cgroup_skb/egress")
int socket_packets_egress(struct __sk_buff *skb) {
    const int verdict = judge_other_network_packet(skb, 1);
    if (verdict == PACKET_PASS) count_traffic(skb, 1);
    return verdict;
}

SEC("cgroup_skb/ingress")
int socket_packets_ingress(struct __sk_buff *skb) {
    const int verdict = judge_other_network_packet(skb, 0);
    if (verdict == PACKET_PASS) count_traffic(skb, 0);
    return verdict;
}

// Reading the current task and kernel memory is offered only to
// GPL-compatible programs.
char LICENSE[] SEC("license") = "GPL";
