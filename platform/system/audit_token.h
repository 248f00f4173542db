#pragma once

#include <cstdint>

namespace lodestar {

// A process's identity as the kernel stamps it: auid, euid, egid, ruid,
// rgid, pid, asid and pid version, in that order.
struct audit_token_t {
    std::uint32_t val[8];

    friend bool operator==(const audit_token_t&, const audit_token_t&) = default;
};

inline audit_token_t makeAuditToken(std::int32_t pid, std::uint32_t pidVersion, std::uint32_t euid,
                                    std::uint32_t egid = 0, std::uint32_t auid = 0) {
    return audit_token_t{{auid, euid, egid, euid, egid, static_cast<std::uint32_t>(pid), 0, pidVersion}};
}

inline std::int32_t audit_token_to_pid(const audit_token_t& token) { return static_cast<std::int32_t>(token.val[5]); }
inline std::uint32_t audit_token_to_euid(const audit_token_t& token) { return token.val[1]; }
inline std::uint32_t audit_token_to_pidversion(const audit_token_t& token) { return token.val[7]; }

}  // namespace lodestar
