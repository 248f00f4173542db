// Process fork, exec and exit as records on one ring buffer. Everything a
// record needs is read here, at the event: the credentials current at that
// moment, the parent, the start time, the exit status and the executable's
// path, so nothing is left to a later look-up in /proc that a short-lived
// process could lose. Only the scheduler's tracepoints are used: they are
// there on every kernel with BTF, where function-entry hooks may be refused.

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>

#include "platform/endpoint_security/linux/bpf/endpoint_event_records.h"
#include "platform/system/linux/bpf/kernel_files.bpf.h"
#include "platform/system/linux/bpf/task_token.bpf.h"

// The exec's file, relocated against the running kernel's BTF at load time
// (CO-RE); the file and path fields are in kernel_files.bpf.h, the task's
// in task_token.bpf.h.
struct linux_binprm {
    struct file *file;
} __attribute__((preserve_access_index));

#define TYPE_EXEC ENDPOINT_RECORD_EXEC
#define TYPE_FORK ENDPOINT_RECORD_FORK
#define TYPE_EXIT ENDPOINT_RECORD_EXIT
#define TYPE_COUNT ENDPOINT_RECORD_TYPES
#define RECORD_PATH_LIMIT ENDPOINT_RECORD_PATH_LIMIT
#define WALK_BYTES 16384        // deepest path named; deeper ones are flagged unnamed
#define WALK_LEVELS 4096
#define NAME_LIMIT 255

#define SIGNAL_GROUP_EXIT 0x00000004

// Pending bytes at which the reader is woken; below it the reader finds the
// records on its own short timer, so a storm does not pay for a wake-up per
// record. Set by user space before loading.
const volatile __u64 wakeup_bytes = 0;

// Records that could not be written, per type: the ring was full, or the
// scratch space was taken by a preempted program on the same CPU.
__u64 lost[TYPE_COUNT] = {};

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 8 * 1024 * 1024);  // user space sets the real size before loading
} records SEC(".maps");

// The credentials a process had when it began an exec, for the image
// before it; gone with the task.
struct {
    __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct endpoint_record_token);
} exec_credentials SEC(".maps");

struct scratch {
    __u32 busy;
    __u32 walk_start;
    char walk[WALK_BYTES + NAME_LIMIT + 1];
    struct endpoint_record_header header;
    char paths[RECORD_PATH_LIMIT];
};

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct scratch);
} scratch_space SEC(".maps");

// A token, or zeros when the task's fields could not be read.
static __always_inline void read_token(struct task_struct *task, struct endpoint_record_token *token) {
    if (read_task_token(task, token->val)) __builtin_memset(token, 0, sizeof *token);
}

// The task, its parent and the parent's pid.
static __always_inline void read_process(struct task_struct *task, struct endpoint_record_token *token, struct endpoint_record_token *parent,
                                         __s32 *ppid) {
    struct task_struct *up = BPF_CORE_READ(task, real_parent);
    read_token(task, token);
    read_token(up, parent);
    *ppid = BPF_CORE_READ(up, tgid);
}

static __always_inline struct scratch *take_scratch(__u32 type) {
    __u32 zero = 0;
    struct scratch *s = bpf_map_lookup_elem(&scratch_space, &zero);
    if (!s) return 0;
    if (__sync_lock_test_and_set(&s->busy, 1)) {
        if (type < TYPE_COUNT) __sync_fetch_and_add(&lost[type], 1);
        return 0;
    }
    __builtin_memset(&s->header, 0, sizeof s->header);
    s->header.type = type;
    s->header.monotonic_ns = bpf_ktime_get_ns();
    return s;
}

static __always_inline void release_scratch(struct scratch *s) {
    asm volatile("" ::: "memory");  // every write to the scratch before it is free again
    s->busy = 0;
}


DEFINE_PATH_WALK_STEP(walk_step, scratch_space, struct scratch, WALK_BYTES, NAME_LIMIT)

// Names (mount, dentry) into s->walk from s->walk_start on; the length, or
// -1 when the path is deeper than the walk names.
static __always_inline long walk_path(struct scratch *s, struct vfsmount *mount, struct dentry *dentry) {
    struct walk_state state = {};
    start_path_walk(&state, mount, dentry, WALK_BYTES);
    bpf_loop(WALK_LEVELS, walk_step, &state, 0);
    if (!state.finished) return -1;
    if (state.position == WALK_BYTES) {  // the root itself
        state.position = WALK_BYTES - 1;
        s->walk[WALK_BYTES - 1] = '/';
    }
    s->walk_start = state.position;
    return WALK_BYTES - state.position;
}

// Copies the walked path into the record; the flags say whether it was cut
// or could not be named at all. The path's length in the record.
static __always_inline __u32 keep_path(struct scratch *s, long length) {
    if (length < 0) {
        s->header.flags |= ENDPOINT_RECORD_PATH_UNNAMED;
        return 0;
    }
    __u32 copy = (__u32)length;
    if (copy > RECORD_PATH_LIMIT) {
        copy = RECORD_PATH_LIMIT;
        s->header.flags |= ENDPOINT_RECORD_PATH_CUT;
    }
    __u32 start = s->walk_start;
    if (start >= WALK_BYTES) return 0;
    bpf_probe_read_kernel(s->paths, copy, &s->walk[start]);
    s->header.path_length = (__u16)copy;
    return copy;
}

static __always_inline void send(struct scratch *s, __u32 path_bytes) {
    __u32 type = s->header.type;
    if (path_bytes > RECORD_PATH_LIMIT) path_bytes = RECORD_PATH_LIMIT;
    __u64 flags = bpf_ringbuf_query(&records, BPF_RB_AVAIL_DATA) >= wakeup_bytes ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP;
    if (bpf_ringbuf_output(&records, &s->header, sizeof s->header + path_bytes, flags) != 0 && type < TYPE_COUNT)
        __sync_fetch_and_add(&lost[type], 1);
}


SEC("tp_btf/sched_process_fork")
int BPF_PROG(record_fork, struct task_struct *parent, struct task_struct *child) {
    // A new thread is not a new process.
    if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid)) return 0;
    struct scratch *s = take_scratch(TYPE_FORK);
    if (!s) return 0;
    read_process(parent, &s->header.subject, &s->header.subject_parent, &s->header.subject_ppid);
    read_process(child, &s->header.other, &s->header.other_parent, &s->header.other_ppid);
    send(s, 0);
    release_scratch(s);
    return 0;
}

// The credentials the old image ran with, taken just before the exec
// commits the new ones. Kernels before 6.10 lack this tracepoint; user
// space then does not load it and uses what it last knew.
SEC("tp_btf/sched_prepare_exec")
int BPF_PROG(remember_exec_credentials, struct task_struct *task, struct linux_binprm *bprm) {
    struct endpoint_record_token *token = bpf_task_storage_get(&exec_credentials, task, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
    if (token) read_token(task, token);
    return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(record_exec, struct task_struct *task, int old_pid, struct linux_binprm *bprm) {
    struct scratch *s = take_scratch(TYPE_EXEC);
    if (!s) return 0;
    read_process(task, &s->header.subject, &s->header.subject_parent, &s->header.subject_ppid);
    struct endpoint_record_token *before = bpf_task_storage_get(&exec_credentials, task, 0, 0);
    if (before) {
        s->header.other = *before;
        s->header.flags |= ENDPOINT_RECORD_BEFORE_KNOWN;
        bpf_task_storage_delete(&exec_credentials, task);
    }
    struct file *file = BPF_CORE_READ(bprm, file);
    s->header.file_inode = BPF_CORE_READ(file, f_inode, i_ino);
    s->header.file_device = BPF_CORE_READ(file, f_inode, i_sb, s_dev);
    long length = walk_path(s, BPF_CORE_READ(file, f_path.mnt), BPF_CORE_READ(file, f_path.dentry));
    send(s, keep_path(s, length));
    release_scratch(s);
    return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(record_exit, struct task_struct *task) {
    // A process exits with its last thread.
    struct signal_struct *signal = BPF_CORE_READ(task, signal);
    if (BPF_CORE_READ(signal, live.counter) != 0) return 0;
    struct scratch *s = take_scratch(TYPE_EXIT);
    if (!s) return 0;
    read_process(task, &s->header.subject, &s->header.subject_parent, &s->header.subject_ppid);
    // The status wait() reports for the process.
    s->header.exit_status = (BPF_CORE_READ(signal, flags) & SIGNAL_GROUP_EXIT) ? BPF_CORE_READ(signal, group_exit_code)
                                                                             : BPF_CORE_READ(task, exit_code);
    send(s, 0);
    release_scratch(s);
    return 0;
}

// Reading the current task and kernel memory is offered only to
// GPL-compatible programs.
char LICENSE[] SEC("license") = "GPL";
