// Records, per socket cookie, the audit token of the process that owns the
// socket: its creator first, then whoever last connected, sent to an address
// or bound it. Attached to the root cgroup v2, so every process's sockets
// pass through. Every program allows: they observe, never decide.

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>

#include "platform/system/linux/bpf/task_token.bpf.h"

// The audit token in the order user space reads it: auid, euid, egid, ruid,
// rgid, pid, asid, pid version.
struct owner_token {
    __u32 val[8];
};

// Bounded: the least recently used entries go first when sockets are created
// faster than they are released (or were released before we attached).
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, struct owner_token);
} socket_owners SEC(".maps");

// The current process's token; nonzero when a field could not be read, and
// a socket is then left unrecorded rather than recorded wrong.
static __always_inline int current_token(struct owner_token *token) {
    return read_task_token((struct task_struct *)bpf_get_current_task(), token->val);
}

static __always_inline void record_current_owner(__u64 cookie) {
    struct owner_token token;
    if (current_token(&token)) return;
    // A process sending datagram after datagram leaves the entry alone
    // instead of rewriting it on every send.
    const struct owner_token *known = bpf_map_lookup_elem(&socket_owners, &cookie);
    if (known && known->val[0] == token.val[0] && known->val[1] == token.val[1] &&
        known->val[2] == token.val[2] && known->val[3] == token.val[3] && known->val[4] == token.val[4] &&
        known->val[5] == token.val[5] && known->val[6] == token.val[6] && known->val[7] == token.val[7])
        return;
    bpf_map_update_elem(&socket_owners, &cookie, &token, BPF_ANY);
}

SEC("cgroup/sock_create")
int record_creator(struct bpf_sock *socket) {
    record_current_owner(bpf_get_socket_cookie(socket));
    return 1;
}

SEC("cgroup/post_bind4")
int record_binder4(struct bpf_sock *socket) {
    record_current_owner(bpf_get_socket_cookie(socket));
    return 1;
}

SEC("cgroup/post_bind6")
int record_binder6(struct bpf_sock *socket) {
    record_current_owner(bpf_get_socket_cookie(socket));
    return 1;
}

SEC("cgroup/connect4")
int record_connector4(struct bpf_sock_addr *address) {
    record_current_owner(bpf_get_socket_cookie(address));
    return 1;
}

SEC("cgroup/connect6")
int record_connector6(struct bpf_sock_addr *address) {
    record_current_owner(bpf_get_socket_cookie(address));
    return 1;
}

SEC("cgroup/sendmsg4")
int record_sender4(struct bpf_sock_addr *address) {
    record_current_owner(bpf_get_socket_cookie(address));
    return 1;
}

SEC("cgroup/sendmsg6")
int record_sender6(struct bpf_sock_addr *address) {
    record_current_owner(bpf_get_socket_cookie(address));
    return 1;
}

SEC("cgroup/sock_release")
int forget_socket(struct bpf_sock *socket) {
    __u64 cookie = bpf_get_socket_cookie(socket);
    bpf_map_delete_elem(&socket_owners, &cookie);
    return 1;
}

// Reading the current task and kernel memory is offered only to
// GPL-compatible programs.
char LICENSE[] SEC("license") = "GPL";
