// The records the endpoint event programs write to their ring buffer, and
// the type indices they and user space share. Plain C: compiled into the
// kernel programs and read by the C++ client.
#ifndef LODESTAR_ENDPOINT_EVENT_RECORDS_H
#define LODESTAR_ENDPOINT_EVENT_RECORDS_H

#include <linux/types.h>

// Type indices, also the bits of a type mask.
#define ENDPOINT_RECORD_EXEC 0
#define ENDPOINT_RECORD_FORK 1
#define ENDPOINT_RECORD_EXIT 2
#define ENDPOINT_RECORD_TYPES 3

// Bytes of the path a record carries; a longer path is cut there.
#define ENDPOINT_RECORD_PATH_LIMIT 4096

// Record flags.
#define ENDPOINT_RECORD_PATH_CUT 0x1      // longer than ENDPOINT_RECORD_PATH_LIMIT
#define ENDPOINT_RECORD_PATH_UNNAMED 0x4  // too deep to name: no bytes at all
#define ENDPOINT_RECORD_BEFORE_KNOWN 0x10  // exec: other holds the old image's credentials

// An audit token: auid, euid, egid, ruid, rgid, pid, asid, pid version.
struct endpoint_record_token {
    __u32 val[8];
};

struct endpoint_record_header {
    __u64 monotonic_ns;  // CLOCK_MONOTONIC at the event
    __u32 type;          // ENDPOINT_RECORD_*
    __u32 flags;
    struct endpoint_record_token subject;         // the acting process (exec: the new image)
    struct endpoint_record_token subject_parent;  // its parent
    __s32 subject_ppid;
    __s32 exit_status;                          // exit: the status word wait() reports
    struct endpoint_record_token other;         // fork: the child; exec: the image before
    struct endpoint_record_token other_parent;  // fork: the child's parent
    __s32 other_ppid;
    __u16 path_length;  // bytes of the path (exec) that follow the header
    __u16 reserved_short;
    // exec: the file that runs, so user space can tell whether the file it
    // finds at the path later is still that one. The device is the kernel's
    // own encoding (major << 20 | minor).
    __u64 file_inode;
    __u32 file_device;
    __u32 reserved;
};

#endif
