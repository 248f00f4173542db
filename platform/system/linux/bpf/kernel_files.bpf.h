// The kernel's file and path structures as the eBPF programs read them,
// relocated against the running kernel's BTF at load time (CO-RE), and one
// step of naming a path by walking up its dentries and mounts. Shared by
// every program that names a file.
#ifndef LODESTAR_KERNEL_FILES_BPF_H
#define LODESTAR_KERNEL_FILES_BPF_H

#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

struct qstr {
    __u32 len;
    const unsigned char *name;
} __attribute__((preserve_access_index));

struct super_block {
    __u32 s_dev;
} __attribute__((preserve_access_index));

struct inode {
    unsigned long i_ino;
    struct super_block *i_sb;
} __attribute__((preserve_access_index));

struct dentry {
    struct dentry *d_parent;
    struct qstr d_name;
} __attribute__((preserve_access_index));

struct vfsmount {
    struct dentry *mnt_root;
} __attribute__((preserve_access_index));

struct mount {
    struct mount *mnt_parent;
    struct dentry *mnt_mountpoint;
    struct vfsmount mnt;
} __attribute__((preserve_access_index));

struct path {
    struct vfsmount *mnt;
    struct dentry *dentry;
} __attribute__((preserve_access_index));

struct file {
    struct path f_path;
    struct inode *f_inode;
} __attribute__((preserve_access_index));

// Where a path walk stands: the path is built from the end of a buffer.
struct walk_state {
    struct dentry *dentry;
    struct mount *mount;
    struct dentry *mount_root;
    __u32 position;  // where the path begins in the buffer
    __u32 finished;
};

// A walk of the path (mount, dentry) into a buffer of `bytes` bytes.
static __always_inline void start_path_walk(struct walk_state *state, struct vfsmount *mount, struct dentry *dentry,
                                            __u32 bytes) {
    state->dentry = dentry;
    state->mount = (struct mount *)((char *)mount - bpf_core_field_offset(struct mount, mnt));
    state->mount_root = BPF_CORE_READ(mount, mnt_root);
    state->position = bytes;
    state->finished = 0;
}

// Defines `static long NAME(__u64 index, struct walk_state *state)`, a
// bpf_loop callback taking one step up: a name, or a crossing from a
// mount's root to where it is mounted. The buffer is the `walk` member of
// the single value (of type SCRATCH) of the per-CPU array MAP; it holds
// BYTES bytes of path and names are cut at LIMIT (a power of two less one).
#define DEFINE_PATH_WALK_STEP(NAME, MAP, SCRATCH, BYTES, LIMIT)               \
    static long NAME(__u64 index, struct walk_state *state) {                 \
        __u32 zero = 0;                                                       \
        SCRATCH *s = bpf_map_lookup_elem(&MAP, &zero);                        \
        if (!s) return 1;                                                     \
        struct dentry *dentry = state->dentry;                                \
        if (dentry == state->mount_root) {                                    \
            struct mount *mount = state->mount;                               \
            struct mount *parent = BPF_CORE_READ(mount, mnt_parent);          \
            if (parent == mount || !parent) {                                 \
                state->finished = 1;                                          \
                return 1;                                                     \
            }                                                                 \
            state->dentry = BPF_CORE_READ(mount, mnt_mountpoint);             \
            state->mount = parent;                                            \
            state->mount_root = BPF_CORE_READ(parent, mnt.mnt_root);          \
            return 0;                                                         \
        }                                                                     \
        struct dentry *up = BPF_CORE_READ(dentry, d_parent);                  \
        if (up == dentry || !up) {                                            \
            state->finished = 1;                                              \
            return 1;                                                         \
        }                                                                     \
        __u32 length = BPF_CORE_READ(dentry, d_name.len);                     \
        const unsigned char *name = BPF_CORE_READ(dentry, d_name.name);       \
        if (length > (LIMIT)) length = (LIMIT);                               \
        if (state->position < length + 1) return 1; /* deeper than it names */ \
        state->position -= length;                                            \
        __u32 at = state->position;                                           \
        if (at > (BYTES)) return 1;                                           \
        bpf_probe_read_kernel(&s->walk[at], length & (LIMIT), name);          \
        state->position -= 1;                                                 \
        at = state->position;                                                 \
        if (at >= (BYTES)) return 1;                                          \
        s->walk[at] = '/';                                                    \
        state->dentry = up;                                                   \
        return 0;                                                             \
    }

#endif
