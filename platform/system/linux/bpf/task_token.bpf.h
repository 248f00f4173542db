// A task's audit token, read in an eBPF program: the fields of the kernel's
// task and credentials it needs, relocated against the running kernel's BTF
// at load time (CO-RE), so no generated kernel header is needed. Shared by
// every program that names a process.
#ifndef LODESTAR_TASK_TOKEN_BPF_H
#define LODESTAR_TASK_TOKEN_BPF_H

#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

typedef struct {
    __u32 val;
} kuid_t;
typedef struct {
    __u32 val;
} kgid_t;
typedef struct {
    int counter;
} atomic_t;

struct cred {
    kuid_t uid;
    kgid_t gid;
    kuid_t euid;
    kgid_t egid;
} __attribute__((preserve_access_index));

struct signal_struct {
    atomic_t live;
    int group_exit_code;
    unsigned int flags;
} __attribute__((preserve_access_index));

struct task_struct {
    int pid;
    int tgid;
    struct task_struct *real_parent;
    struct task_struct *group_leader;
    __u64 start_boottime;
    const struct cred *real_cred;
    struct signal_struct *signal;
    int exit_code;
    // Present only in kernels built with audit support.
    kuid_t loginuid;
    unsigned int sessionid;
} __attribute__((preserve_access_index));

#define TASK_TOKEN_UNSET_AUDIT_VALUE 0xFFFFFFFFu
// /proc/<pid>/stat reports the start time in USER_HZ (100) ticks.
#define TASK_TOKEN_NANOSECONDS_PER_TICK 10000000ULL

// The token in the order user space reads it: auid, euid, egid, ruid,
// rgid, pid, asid, pid version; as /proc states it. The credentials are the
// objective ones (real_cred), the pid is the thread group's as the initial
// pid namespace numbers it, and the pid version is the thread-group
// leader's start time. Nonzero when a field could not be read.
static __always_inline int read_task_token(struct task_struct *task, __u32 val[8]) {
    const struct cred *cred = 0;
    struct task_struct *leader = 0;
    __u64 start = 0;
    __u32 ruid = 0, rgid = 0, euid = 0, egid = 0;
    int tgid = 0;
    __u32 auid = TASK_TOKEN_UNSET_AUDIT_VALUE, asid = TASK_TOKEN_UNSET_AUDIT_VALUE;

    if (bpf_core_read(&cred, sizeof cred, &task->real_cred) || !cred) return -1;
    if (bpf_core_read(&ruid, sizeof ruid, &cred->uid.val)) return -1;
    if (bpf_core_read(&rgid, sizeof rgid, &cred->gid.val)) return -1;
    if (bpf_core_read(&euid, sizeof euid, &cred->euid.val)) return -1;
    if (bpf_core_read(&egid, sizeof egid, &cred->egid.val)) return -1;
    if (bpf_core_read(&tgid, sizeof tgid, &task->tgid)) return -1;
    if (bpf_core_read(&leader, sizeof leader, &task->group_leader) || !leader) return -1;
    if (bpf_core_read(&start, sizeof start, &leader->start_boottime)) return -1;
    if (bpf_core_field_exists(task->loginuid)) {
        if (bpf_core_read(&auid, sizeof auid, &task->loginuid.val)) return -1;
    }
    if (bpf_core_field_exists(task->sessionid)) {
        if (bpf_core_read(&asid, sizeof asid, &task->sessionid)) return -1;
    }

    val[0] = auid;
    val[1] = euid;
    val[2] = egid;
    val[3] = ruid;
    val[4] = rgid;
    val[5] = (__u32)tgid;
    val[6] = asid;
    val[7] = (__u32)(start / TASK_TOKEN_NANOSECONDS_PER_TICK);
    return 0;
}

#endif
