// Records, per socket cookie, the audit token of the process that owns the
// socket: its creator first, then whoever last connected, sent to an address
// or bound it. Attached to the root cgroup v2, so every process's sockets
// pass through. Every program allows: they observe, never decide.

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>

// Only the kernel fields read below, relocated against the running kernel's
// BTF at load time (CO-RE), so the build needs no generated kernel header.
typedef struct {
    __u32 val;
} kuid_t;
typedef struct {
    __u32 val;
} kgid_t;

struct cred {
    kuid_t uid;
    kgid_t gid;
    kuid_t euid;
    kgid_t egid;
} __attribute__((preserve_access_index));

struct task_struct {
    int tgid;
    struct task_struct *group_leader;
    __u64 start_boottime;
    const struct cred *real_cred;
    // Present only in kernels built with audit support.
    kuid_t loginuid;
    unsigned int sessionid;
} __attribute__((preserve_access_index));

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

#define UNSET_AUDIT_VALUE 0xFFFFFFFFu
// /proc/<pid>/stat reports the start time in USER_HZ (100) ticks.
#define NANOSECONDS_PER_TICK 10000000ULL

// The current process's token as /proc states it: the credentials /proc
// shows are the objective ones (real_cred), and the pid version is the
// thread-group leader's start time. Nonzero when a field could not be read;
// a socket is then left unrecorded rather than recorded wrong.
static __always_inline int current_token(struct owner_token *token) {
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    const struct cred *cred = 0;
    struct task_struct *leader = 0;
    __u64 start = 0;
    __u32 ruid = 0, rgid = 0, euid = 0, egid = 0;
    __u32 auid = UNSET_AUDIT_VALUE, asid = UNSET_AUDIT_VALUE;

    if (bpf_core_read(&cred, sizeof cred, &task->real_cred) || !cred) return -1;
    if (bpf_core_read(&ruid, sizeof ruid, &cred->uid.val)) return -1;
    if (bpf_core_read(&rgid, sizeof rgid, &cred->gid.val)) return -1;
    if (bpf_core_read(&euid, sizeof euid, &cred->euid.val)) return -1;
    if (bpf_core_read(&egid, sizeof egid, &cred->egid.val)) return -1;
    if (bpf_core_read(&leader, sizeof leader, &task->group_leader) || !leader) return -1;
    if (bpf_core_read(&start, sizeof start, &leader->start_boottime)) return -1;
    if (bpf_core_field_exists(task->loginuid)) {
        if (bpf_core_read(&auid, sizeof auid, &task->loginuid.val)) return -1;
    }
    if (bpf_core_field_exists(task->sessionid)) {
        if (bpf_core_read(&asid, sizeof asid, &task->sessionid)) return -1;
    }

    token->val[0] = auid;
    token->val[1] = euid;
    token->val[2] = egid;
    token->val[3] = ruid;
    token->val[4] = rgid;
    // The thread group id as the initial pid namespace numbers it.
    token->val[5] = (__u32)(bpf_get_current_pid_tgid() >> 32);
    token->val[6] = asid;
    token->val[7] = (__u32)(start / NANOSECONDS_PER_TICK);
    return 0;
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
