// Device isolation in the kernel: attached at the traffic-control ingress
// and egress of every interface of the namespace except loopback, so it
// sees every frame there (IP, ARP, IPv6 neighbour discovery, frames of
// packet sockets, forwarded traffic). While the switch is on, each frame is
// dropped and counted; while it is off, a frame costs one map lookup.

#include <linux/bpf.h>
#include <linux/pkt_cls.h>
#include <bpf/bpf_helpers.h>

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u32);
} isolation_switch SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} isolation_drops SEC(".maps");

SEC("tc")
int isolate_frames(struct __sk_buff *skb) {
    __u32 zero = 0;
    const __u32 *on = bpf_map_lookup_elem(&isolation_switch, &zero);
    // Not ours to decide: the interface's other filters, if any, run next.
    if (!on || !*on) return TC_ACT_UNSPEC;
    __u64 *drops = bpf_map_lookup_elem(&isolation_drops, &zero);
    if (drops) *drops += 1;
    return TC_ACT_SHOT;
}

char LICENSE[] SEC("license") = "GPL";
