#pragma once

// Device isolation enforced in the kernel: a traffic-control program on
// the ingress and egress of every interface of this network namespace but
// loopback, including interfaces that appear later, drops every frame while
// its switch is on and counts the drops per CPU. A killed daemon's programs
// stay attached with the state they had until the next start replaces them.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/content_filter/content_filter.h"
#include "platform/system/unified_log.h"

struct packet_isolation_bpf;

namespace lodestar {

class KernelPacketIsolation final : public NEFilterPacketSwitch {
public:
    struct Started {
        std::shared_ptr<KernelPacketIsolation> isolation;
        std::string error;  // why not, when isolation is null
    };
    // Loads the program, attaches it to every interface but loopback and
    // watches for new interfaces; the switch starts off. Needs root.
    static Started start(const Logger& log);
    ~KernelPacketIsolation() override;
    KernelPacketIsolation(const KernelPacketIsolation&) = delete;
    KernelPacketIsolation& operator=(const KernelPacketIsolation&) = delete;

    // Takes off every interface of this network namespace the isolation
    // program a killed observer left attached (its handle, its name); for
    // the package's removal, when no observer runs.
    static void removeLeftovers();

    // Takes the program off every interface and stops watching; the switch
    // and its count stay readable for whoever still holds them. Also done
    // when the object goes.
    void stop();

    void setDropping(bool dropping) override;
    std::uint64_t droppedPackets() const override;
    // Interfaces the program is attached to now.
    std::size_t interfaceCount() const;

private:
    KernelPacketIsolation(packet_isolation_bpf* skeleton, const Logger& log);
    // Attaches to every interface not yet covered; false with the reason
    // when one could not be.
    bool attachAll(std::string* error);
    // Attaches to one interface unless it is loopback or covered already;
    // false with the reason when it could not be (and still exists).
    bool cover(int index, bool loopback, std::string* error);
    bool attach(int index, std::string* error);
    void watch();

    packet_isolation_bpf* const skeleton_;
    Logger log_;
    const int switchDescriptor_;
    const int dropsDescriptor_;
    mutable std::mutex lock_;
    // Interfaces covered, and whether we made their clsact qdisc (taken
    // away again when we leave). Guarded by lock_.
    std::map<int, bool> attached_;
    int netlink_ = -1;
    int stop_ = -1;
    bool stopped_ = false;  // guarded by lock_
    std::thread watcher_;
};

}  // namespace lodestar
