#pragma once

// A file's identity as its stat gives it: what changes whenever its bytes or
// metadata do.

#include <sys/stat.h>

#include <cstdint>

#include "platform/code_signing/verification_cache.h"

namespace lodestar {

inline FileIdentity identityOf(const struct stat& info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                        info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

}  // namespace lodestar
