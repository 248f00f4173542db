#pragma once

// What the Linux content filter has done, counted as it happens by every
// thread that does it, and read as one set for diagnostics and benchmarks.

#include <atomic>
#include <cstdint>

namespace lodestar {

// What the backend has done, for diagnostics and benchmarks.
struct LinuxContentFilterCounters {
    std::uint64_t flowPackets = 0;       // first packets taken from the flow queues
    std::uint64_t unreadablePackets = 0; // ... of which dropped because their ports could not be read
    std::uint64_t flowsDelivered = 0;    // handed to the data provider
    std::uint64_t flowsWithoutOwner = 0; // delivered with no audit token
    std::uint64_t verdictsReused = 0;    // retransmissions answered from memory
    std::uint64_t socketsAborted = 0;
    std::uint64_t flowsCut = 0;
    std::uint64_t appFlowsCut = 0;       // other open flows of a blocked app cut with one of its flows
    std::uint64_t packets = 0;           // packets taken from the packet queues
    std::uint64_t packetsDropped = 0;
    std::uint64_t flowsFromKernel = 0;     // delivered from the kernel's reports, not a queue
    std::uint64_t flowsRefusedInKernel = 0; // ... of which refused there at connect or send
    std::uint64_t kernelFlowsCut = 0;      // allowed there, then dropped by the data provider
    std::uint64_t verdictsLearned = 0;     // program verdicts handed to the kernel
    std::uint64_t verdictsNotLearned = 0;  // ... withheld: the program's code could not be reached
    std::uint64_t socketsRefusedInKernel = 0; // sockets of other protocols refused to a blocked program
    std::uint64_t processesUnnamed = 0;    // processes named by their exe link (the kernel's map was full)
    std::uint64_t flowReportsLost = 0;     // reports the kernel could not put in its full buffer
    std::uint64_t otherNetworkHeld = 0;    // packets of another namespace held until their flow was judged
    std::uint64_t otherNetworkRefused = 0; // ... and refused there (a blocked program, a cut flow)

    friend bool operator==(const LinuxContentFilterCounters&, const LinuxContentFilterCounters&) = default;
};

// The live counts; relaxed increments from any thread.
struct ContentFilterTally {
    std::atomic<std::uint64_t> flowPackets{0}, unreadablePackets{0}, flowsDelivered{0}, flowsWithoutOwner{0},
        verdictsReused{0}, socketsAborted{0}, flowsCut{0}, packets{0}, packetsDropped{0}, appFlowsCut{0},
        flowsFromKernel{0}, flowsRefusedInKernel{0}, kernelFlowsCut{0}, verdictsLearned{0}, verdictsNotLearned{0},
        socketsRefusedInKernel{0};

    // Each count as it is now (what the kernel counts is not counted here).
    LinuxContentFilterCounters read() const;
};

}  // namespace lodestar
