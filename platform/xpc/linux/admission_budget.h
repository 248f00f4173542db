#pragma once

// Bytes of peers' code hashed at admission, budgeted per user: a token
// bucket per user id that refills at a steady rate up to a burst. Hashing a
// large executable that is never cached (a copy touched before every
// connection) is the one expensive thing a peer can make the listener do;
// with this, one user gets at most their share of a core however many
// connections they make, and other users' admissions are not slowed.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace lodestar {

class AdmissionBudget {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    AdmissionBudget(std::uint64_t bytesPerSecond, std::uint64_t burstBytes, Now now);

    // True, and the bytes taken from the user's bucket, when it holds them.
    bool take(std::uint32_t user, std::uint64_t bytes);

private:
    struct Bucket {
        double bytes = 0;
        std::chrono::steady_clock::time_point refilled;
    };
    void refill(Bucket& bucket, std::chrono::steady_clock::time_point now) const;

    const double bytesPerSecond_;
    const double burstBytes_;
    const Now now_;
    std::mutex lock_;
    std::unordered_map<std::uint32_t, Bucket> buckets_;
    std::size_t pruneAt_;
};

}  // namespace lodestar
