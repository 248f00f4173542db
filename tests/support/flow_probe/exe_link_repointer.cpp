// Loaded by the flow probe to play a program that re-points its exe link
// at another program before it connects, as a checkpoint-restore tool may
// (PR_SET_MM_MAP with exe_fd: no privilege needed in a user namespace of
// one's own). The kernel lets a process change the link only once nothing
// of its own file is mapped, so this runs from a library of its own: it
// unmaps the program's file, re-points the link, connects, reports and
// exits, never returning into the unmapped program.
#include <linux/prctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {
// Straight to the kernel: a sanitizer's exit hook would read the unmapped program.
[[noreturn]] void leave(int status) {
    for (;;) syscall(SYS_exit_group, status);
}

void report(int out, const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    (void)!write(out, text, length);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void repoint_exe_and_connect(const unsigned long (*ranges)[2], int count,
                                                                    prctl_mm_map* map, int socket,
                                                                    const struct sockaddr* peer,
                                                                    socklen_t length, int out) {
    for (int i = 0; i < count; ++i) munmap(reinterpret_cast<void*>(ranges[i][0]), ranges[i][1] - ranges[i][0]);
    if (prctl(PR_SET_MM, PR_SET_MM_MAP, reinterpret_cast<unsigned long>(map), sizeof *map, 0) != 0) {
        report(out, errno == EBUSY ? "failed repoint EBUSY\n" : errno == EACCES ? "failed repoint EACCES\n" : errno == EPERM ? "failed repoint EPERM\n" : errno == EINVAL ? "failed repoint EINVAL\n" : "failed repoint\n");
        leave(1);
    }
    report(out, "repointed\n");
    if (connect(socket, peer, length) == 0) {
        report(out, "connected\n");
    } else {
        report(out, errno == EPERM ? "failed EPERM\n" : "failed OTHER\n");
    }
    leave(0);
}
