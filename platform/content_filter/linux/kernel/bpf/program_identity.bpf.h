// Which program a process runs: the file its exec loaded (device, inode,
// change time), named in the kernel at the exec and carried across fork,
// and its path, walked once per file. Part of socket_owners.bpf.c, which
// includes it before the programs that read it.
#ifndef LODESTAR_PROGRAM_IDENTITY_BPF_H
#define LODESTAR_PROGRAM_IDENTITY_BPF_H

// The fields beyond kernel_files.bpf.h's, relocated against the running
// kernel's BTF (CO-RE).
struct timespec64 {
    __s64 tv_sec;
    long tv_nsec;
};

// The change time moved twice: from i_ctime to __i_ctime (6.6), then into
// two fields (6.11).
struct inode___split_ctime {
    __s64 i_ctime_sec;
    __u32 i_ctime_nsec;
} __attribute__((preserve_access_index));
struct inode___private_ctime {
    struct timespec64 __i_ctime;
} __attribute__((preserve_access_index));
struct inode___plain_ctime {
    struct timespec64 i_ctime;
} __attribute__((preserve_access_index));

struct mm_struct {
    struct file *exe_file;
} __attribute__((preserve_access_index));

struct task_struct___with_mm {
    struct mm_struct *mm;
} __attribute__((preserve_access_index));

struct linux_binprm {
    struct file *file;
} __attribute__((preserve_access_index));

#define WALK_BYTES 2048
#define WALK_LEVELS 256
#define NAME_LIMIT 255

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 4096);
    __type(key, struct socket_record_program);
    __type(value, struct socket_record_path);
} program_paths SEC(".maps");

// The file each process's exec loaded, by thread-group id: written at the
// exec, copied to a new process at fork and removed with its last thread.
// Every process started since the programs loaded has its entry (a fork
// overwrites whatever a reused id left), so a lookup never names another
// process's program; one older than that has none and is named by its exe
// link. Not LRU: an entry pushed out would hand the process back to the
// link it controls.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, SOCKET_RECORD_PROCESS_LIMIT);
    __type(key, __u32);
    __type(value, struct socket_record_program);
} process_programs SEC(".maps");

// Forks and execs whose process could not be entered above (the map was full).
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} process_programs_lost SEC(".maps");

struct walk_scratch {
    __u32 busy;
    char walk[WALK_BYTES + NAME_LIMIT + 1];
    struct socket_record_path path;
};

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct walk_scratch);
} walk_space SEC(".maps");

DEFINE_PATH_WALK_STEP(walk_step, walk_space, struct walk_scratch, WALK_BYTES, NAME_LIMIT)

// Names the program's file once per file: its path is what user space
// opens when the process has exited or run another program since.
static __always_inline void remember_path(const struct socket_record_program *program, struct file *exe) {
    if (bpf_map_lookup_elem(&program_paths, program)) return;
    __u32 zero = 0;
    struct walk_scratch *s = bpf_map_lookup_elem(&walk_space, &zero);
    if (!s) return;
    // A program preempted on this CPU holds the space; the path is named
    // at this program's next action instead.
    if (__sync_lock_test_and_set(&s->busy, 1)) return;
    struct walk_state state = {};
    start_path_walk(&state, BPF_CORE_READ(exe, f_path.mnt), BPF_CORE_READ(exe, f_path.dentry), WALK_BYTES);
    bpf_loop(WALK_LEVELS, walk_step, &state, 0);
    __u32 start = state.position;
    __u32 length = WALK_BYTES - start;
    if (state.finished && start < WALK_BYTES && length > 0 && length <= SOCKET_RECORD_PATH_LIMIT) {
        s->path.length = length;
        bpf_probe_read_kernel(s->path.bytes, length & (SOCKET_RECORD_PATH_LIMIT * 2 - 1), &s->walk[start]);
        bpf_map_update_elem(&program_paths, program, &s->path, BPF_NOEXIST);
    }
    asm volatile("" ::: "memory");
    s->busy = 0;
}

// The file's identity: device, inode and change time. Nonzero when the
// file has no inode.
static __always_inline int program_of_file(struct file *exe, struct socket_record_program *program) {
    struct inode *inode = BPF_CORE_READ(exe, f_inode);
    if (!inode) return -1;
    program->inode = BPF_CORE_READ(inode, i_ino);
    program->device = BPF_CORE_READ(inode, i_sb, s_dev);
    if (bpf_core_field_exists(((struct inode___split_ctime *)inode)->i_ctime_sec)) {
        program->change_seconds = BPF_CORE_READ((struct inode___split_ctime *)inode, i_ctime_sec);
        // The top bits may carry flags (whether the time was queried).
        program->change_nanoseconds = BPF_CORE_READ((struct inode___split_ctime *)inode, i_ctime_nsec) & 0x3FFFFFFF;
    } else if (bpf_core_field_exists(((struct inode___private_ctime *)inode)->__i_ctime)) {
        program->change_seconds = BPF_CORE_READ((struct inode___private_ctime *)inode, __i_ctime.tv_sec);
        program->change_nanoseconds = (__u32)BPF_CORE_READ((struct inode___private_ctime *)inode, __i_ctime.tv_nsec);
    } else {
        program->change_seconds = BPF_CORE_READ((struct inode___plain_ctime *)inode, i_ctime.tv_sec);
        program->change_nanoseconds = (__u32)BPF_CORE_READ((struct inode___plain_ctime *)inode, i_ctime.tv_nsec);
    }
    return 0;
}

static __always_inline void count_lost_process(void) {
    __u32 zero = 0;
    __u64 *lost = bpf_map_lookup_elem(&process_programs_lost, &zero);
    if (lost) *lost += 1;
}

// The file the current process runs: the one its exec loaded. Returns the
// file to name its path from, when that is still to be done; 0 for a
// process that runs none (a kernel thread) or whose path is named already.
// The exe link is read only for a process older than the programs, or to
// name a path the exec missed (the walk space was busy), and then only
// while the link is still the file the exec loaded.
static __always_inline struct file *current_program(struct socket_record_program *program) {
    struct task_struct___with_mm *task = (struct task_struct___with_mm *)bpf_get_current_task();
    struct mm_struct *mm = BPF_CORE_READ(task, mm);
    if (!mm) return 0;
    const __u32 process = (__u32)(bpf_get_current_pid_tgid() >> 32);
    const struct socket_record_program *loaded = bpf_map_lookup_elem(&process_programs, &process);
    if (loaded) {
        *program = *loaded;
        if (bpf_map_lookup_elem(&program_paths, program)) return 0;
        struct file *exe = BPF_CORE_READ(mm, exe_file);
        struct socket_record_program linked = {};
        if (!exe || program_of_file(exe, &linked)) return 0;
        return linked.inode == program->inode && linked.device == program->device &&
                       linked.change_seconds == program->change_seconds &&
                       linked.change_nanoseconds == program->change_nanoseconds
                   ? exe
                   : 0;
    }
    struct file *exe = BPF_CORE_READ(mm, exe_file);
    if (!exe || program_of_file(exe, program)) return 0;
    return exe;
}

// The program a process runs from its exec on, whatever it later does to
// its exe link; its path as the exec found it.
SEC("tp_btf/sched_process_exec")
int BPF_PROG(note_exec, struct task_struct *task, int old_pid, struct linux_binprm *bprm) {
    struct file *file = BPF_CORE_READ(bprm, file);
    struct socket_record_program program = {};
    if (!file || program_of_file(file, &program)) return 0;
    const __u32 process = BPF_CORE_READ(task, tgid);
    if (bpf_map_update_elem(&process_programs, &process, &program, BPF_ANY)) count_lost_process();
    remember_path(&program, file);
    return 0;
}

// A new process runs its parent's program until it execs.
SEC("tp_btf/sched_process_fork")
int BPF_PROG(note_fork, struct task_struct *parent, struct task_struct *child) {
    const __u32 process = BPF_CORE_READ(child, tgid);
    if (BPF_CORE_READ(child, pid) != (int)process) return 0;  // a thread
    const __u32 from = BPF_CORE_READ(parent, tgid);
    const struct socket_record_program *program = bpf_map_lookup_elem(&process_programs, &from);
    if (!program) {
        // A parent older than the programs: the child is named as it is.
        bpf_map_delete_elem(&process_programs, &process);
        return 0;
    }
    struct socket_record_program copy = *program;
    if (bpf_map_update_elem(&process_programs, &process, &copy, BPF_ANY)) count_lost_process();
    return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(note_exit, struct task_struct *task) {
    // A process exits with its last thread.
    struct signal_struct *signal = BPF_CORE_READ(task, signal);
    if (BPF_CORE_READ(signal, live.counter) != 0) return 0;
    const __u32 process = BPF_CORE_READ(task, tgid);
    bpf_map_delete_elem(&process_programs, &process);
    return 0;
}

#endif
