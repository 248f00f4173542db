// The packets of sockets of another network namespace, held to their
// flow's verdict by the cgroup egress and ingress pair. Part of
// socket_owners.bpf.c, which includes it after the flow reading, the
// verdicts and the reports it uses.
#ifndef LODESTAR_OTHER_NETWORK_BPF_H
#define LODESTAR_OTHER_NETWORK_BPF_H

static __always_inline void count_drop(__u32 kind) {
    __u64 *count = bpf_map_lookup_elem(&other_network_drops, &kind);
    if (count) *count += 1;
}

// The cgroup packet hooks' return values: pass, drop (the sender is told
// EPERM), and drop as congestion (a datagram's sender is told nothing, and
// a TCP segment is sent again by its timer).
#define PACKET_PASS 1
#define PACKET_DROP 0
#define PACKET_DROP_QUIETLY 2

static __always_inline int same_tuple(const struct socket_record_tuple *a, const struct socket_record_tuple *b) {
    const __u64 *x = (const __u64 *)a;
    const __u64 *y = (const __u64 *)b;
    int same = 1;
#pragma unroll
    for (int i = 0; i < (int)(sizeof *a / sizeof(__u64)); ++i) same &= x[i] == y[i];
    return same;
}

// A packet of a TCP or UDP socket of another network namespace. Out: a flow
// refused, cut or of a program known to be blocked stops here; one of a
// program known to be allowed, or allowed for its socket, passes; one not
// judged yet is held (dropped, for the sender to send again) and reported,
// should its connect or send have found the report buffer full. In: only a
// cut flow's packets stop. The owner is the one kept with the socket. Every
// other socket's packets pass at the cost of one socket-storage look-up;
// sockets of other protocols are refused at creation to a program known to
// be blocked, and otherwise pass.
static __always_inline int judge_other_network_packet(struct __sk_buff *skb, int outbound) {
    struct bpf_sock *socket = skb->sk;
    if (!socket) return PACKET_PASS;
    socket = bpf_sk_fullsock(socket);
    if (!socket) return PACKET_PASS;
    struct other_network_socket *mark = bpf_sk_storage_get(&other_network_sockets, socket, 0, 0);
    if (!mark) return PACKET_PASS;
    const struct socket_record_settings *s = current_settings();
    if (!s) return PACKET_PASS;
    // Read once, before any verdict: a pass remembered under these cannot
    // outlive a verdict that user space turned to dropped after (it moves
    // the drop count only once the verdict is written).
    const __u64 generation = *(volatile const __u64 *)&s->generation;
    const __u64 drops = *(volatile const __u64 *)&s->drops;
    struct socket_record_tuple tuple = {};
    // Other protocols' sockets are refused at creation to a blocked program;
    // later fragments carry no ports.
    if (read_flow(skb, &tuple)) return PACKET_PASS;
    if (!outbound) {
        __u8 remote[16];
        __builtin_memcpy(remote, tuple.local_address, 16);
        __builtin_memcpy(tuple.local_address, tuple.remote_address, 16);
        __builtin_memcpy(tuple.remote_address, remote, 16);
        const __u16 port = tuple.local_port;
        tuple.local_port = tuple.remote_port;
        tuple.remote_port = port;
    }
    struct socket_record_owner owner = {};
    __u32 has_owner = 0;
    int remembered = 0;
    bpf_spin_lock(&mark->lock);
    remembered = mark->generation == generation && mark->drops == drops && same_tuple(&mark->passed, &tuple);
    if (!remembered) {
        has_owner = mark->has_owner;
        owner = mark->owner;
    }
    bpf_spin_unlock(&mark->lock);
    if (remembered) return PACKET_PASS;

    const __u64 cookie = bpf_get_socket_cookie(skb);
    struct socket_record_peer peer = {};
    peer_of(cookie, &tuple, &peer);
    const __u32 *given = bpf_map_lookup_elem(&socket_verdicts, &peer);
    if (given && *given == SOCKET_RECORD_DROPPED) {
        count_drop(DROPS_REFUSED);
        return PACKET_DROP;
    }
    if (!outbound) return PACKET_PASS;
    // Marked with its owner, so never without one; an unmarked owner would
    // leave nothing to judge, as for a packet no socket sent.
    if (!has_owner) return PACKET_PASS;
    const __u32 known = learned_verdict(&owner, s);
    if (known == SOCKET_RECORD_DROPPED) {
        count_drop(DROPS_REFUSED);
        return PACKET_DROP;
    }
    if ((given && *given == SOCKET_RECORD_ALLOWED) || known == SOCKET_RECORD_ALLOWED) {
        int recorded = given != 0;
        if (!given) {
            // A known program's flow whose report found the buffer full at
            // its connect or send is reported now, so it is still recorded;
            // until that succeeds the pass is not remembered, so the next
            // packet tries again.
            __u32 verdict = SOCKET_RECORD_ALLOWED;
            if (!bpf_map_update_elem(&socket_verdicts, &peer, &verdict, BPF_NOEXIST)) {
                if (report_flow(&tuple, &owner, cookie, SOCKET_RECORD_ALLOWED, 1)) {
                    bpf_map_delete_elem(&socket_verdicts, &peer);
                } else {
                    recorded = 1;
                }
            }
        }
        // Only outbound: an inbound packet passes unless its flow was cut,
        // which says nothing of the verdict the next outbound one needs.
        if (recorded) {
            bpf_spin_lock(&mark->lock);
            mark->generation = generation;
            mark->drops = drops;
            mark->passed = tuple;
            bpf_spin_unlock(&mark->lock);
        }
        return PACKET_PASS;
    }
    if (!given) {
        __u32 verdict = SOCKET_RECORD_SEEN;
        if (!bpf_map_update_elem(&socket_verdicts, &peer, &verdict, BPF_NOEXIST) &&
            report_flow(&tuple, &owner, cookie, SOCKET_RECORD_SEEN, 1)) {
            bpf_map_delete_elem(&socket_verdicts, &peer);
        }
    }
    count_drop(DROPS_HELD);
    return PACKET_DROP_QUIETLY;
}

#endif
