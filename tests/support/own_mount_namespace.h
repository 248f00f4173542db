#pragma once

// For test programs that change mounts: a mount namespace of the program's
// own, with nothing mounted in it seen outside.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>

namespace lodestar::testing {

// As root, enters one (call it first in main, before any thread); true when
// the program is in one of its own now, false without root. Stops the
// program when root cannot make one.
inline bool enterOwnMountNamespace() {
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("a mount namespace of its own");
        std::_Exit(1);
    }
    return true;
}

}  // namespace lodestar::testing
