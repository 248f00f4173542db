// Takes out what a network observer left in the kernel of this network
// namespace when it could not stop cleanly: run by the package's removal
// and after the service stops, never while an observer runs here.
#include <unistd.h>

#include <iostream>

#include "platform/content_filter/linux/leftover_network_state.h"
#include "platform/system/daemon_arguments.h"

namespace {

constexpr const char* usage =
    "usage: lodestar-network-cleanup\n"
    "\n"
    "Takes out, in the network namespace it runs in, what a Lodestar network\n"
    "observer puts in place and a killed one leaves behind: its iptables and\n"
    "ip6tables chains (LODESTAR-FLOW-OUT in the mangle table, LODESTAR-FLOW-IN\n"
    "in the filter table, LODESTAR-PACKETS in the security table) and the jumps\n"
    "to them, the packet matchers pinned for those rules (under\n"
    "/sys/fs/bpf/lodestar or /run/lodestar), and the isolation program on the\n"
    "network interfaces. Finding nothing to take out is not an error.\n"
    "\n"
    "Run it only while no network observer runs in this namespace: a running\n"
    "one would be left blind. The service runs it after the observer stops,\n"
    "and the package's removal after stopping the service.\n"
    "\n"
    "Needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN and CAP_BPF).\n"
    "\n"
    "Exit status: 0 when done, 1 without root, 2 for any argument other than\n"
    "--help.\n";

}  // namespace

int main(int argc, char** argv) {
    // Like the observers, it takes --help and nothing else.
    if (const auto status = lodestar::answerDaemonArguments(argc, argv, usage)) return *status;
    if (::geteuid() != 0) {
        std::cerr << "lodestar-network-cleanup needs root\n";
        return 1;
    }
    lodestar::removeLeftoverNetworkState();
    return 0;
}
