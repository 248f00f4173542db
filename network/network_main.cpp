// The network observer daemon. Started with no arguments; runs until
// SIGTERM or SIGINT.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "network/network_entry.h"
#include "platform/authorization/linux/polkit_authority.h"
#include "platform/code_signing/code_signature.h"
#include "platform/code_signing/package_source.h"
#include "platform/content_filter/linux/host_names/dns_answer_listener.h"
#include "platform/content_filter/linux/host_names/host_name_cache.h"
#include "platform/content_filter/linux/linux_content_filter.h"
#include "platform/content_filter/linux/kernel/socket_owners.h"
#include "platform/system/daemon_arguments.h"
#include "platform/system/service_manager.h"
#include "platform/system/service_status.h"
#include "platform/dispatch/linux/asio_main_queue.h"
#include "platform/xpc/linux/unix_socket_xpc.h"

namespace {

// The help text is split in two so that main can put the shared listener variables between the
// halves. The variable names and the accepted values given here are repeated by hand in the getenv
// calls of main, so a change to one needs a change to the other.
constexpr const char* usageHead =
    "usage: com.lanternworks.lodestar.network\n"
    "\n"
    "The Lodestar network observer. Records new TCP and UDP flows with the\n"
    "verified identity of the app behind them, enforces per-app block rules\n"
    "and device isolation, and serves the signed Lodestar app over the local\n"
    "service <team>.com.lanternworks.lodestar.network.observer.<version>, the\n"
    "name its bundle's Info.plist gives under NetworkExtension/NEMachServiceName.\n"
    "\n"
    "It takes no arguments. It must carry a valid signature with a team\n"
    "identity, and the service name in its Info.plist must be the expected\n"
    "one; otherwise it logs a fault and exits with status 1. Only the app\n"
    "signed by the same team is admitted.\n"
    "\n"
    "New flows are taken from netfilter queues that it puts in place with\n"
    "iptables and ip6tables in chains of its own (LODESTAR-FLOW-OUT in the\n"
    "mangle table, LODESTAR-FLOW-IN in the filter table, LODESTAR-PACKETS in\n"
    "the security table) and takes out\n"
    "on SIGTERM or SIGINT, or at its next start after a crash. The queues fail\n"
    "open: while no observer reads them, traffic passes unobserved. It needs\n"
    "root (CAP_NET_ADMIN and CAP_BPF); without it the state is \"failed\".\n"
    "It observes the network namespace it is started in.\n"
    "\n"
    "LODESTAR_CGROUP                the cgroup v2 directory whose processes'\n"
    "                                sockets it watches (default: the root of\n"
    "                                the cgroup2 mount, so every process)\n"
    "LODESTAR_CONNECTION_MARK_BITS  three bits of the packet and connection\n"
    "                                marks it may use (default 0x70000000);\n"
    "                                set it when the host's own marks use those\n"
    "LODESTAR_DECIDE_IN_QUEUES      1: no verdict in the kernel; every new flow\n"
    "                                and, while the packet provider runs, every\n"
    "                                packet goes through the netfilter queues\n"
    "                                (for hosts whose own traffic-control\n"
    "                                programs must come first)\n"
    "\n";
// Then listenerEnvironmentHelp, then:
constexpr const char* usageTail =
    "Exit status: 0 after SIGTERM or SIGINT, 1 when the identity or service\n"
    "name does not hold, 2 for any argument other than --help.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace lodestar;
    const std::string usage = std::string(usageHead) + listenerEnvironmentHelp + usageTail;
    if (const auto status = answerDaemonArguments(argc, argv, usage)) return *status;
    warnWhenNoClientCanBeAdmitted(std::cerr);
    startReadingSystemPackages(systemLogSink(), networkSubsystem);
    auto queue = std::make_shared<AsioMainQueue>();
    auto codeSigning = systemCodeSigning();
    NetworkEntryEnvironment environment;
    environment.service.clock = systemClock();
    environment.service.codeSigning = codeSigning;
    environment.service.makeListener = [codeSigning](const std::string& name) {
        return makeUnixSocketListener(name, codeSigning, defaultListenerLimits(), systemLogSink(), networkSubsystem);
    };
    environment.service.infoDictionary = [] { return mainBundleInfoDictionary(); };
    // One status line, so a note on lost reports and one on the authority
    // never hide each other.
    auto status = std::make_shared<ServiceStatus>(describeToServiceManager);
    // An account's rule changes are put to polkit first.
    environment.service.authority = std::make_shared<PolkitAuthority>();
    environment.service.logSink = systemLogSink();
    environment.service.noteStatus = [status](std::optional<std::string> note) {
        status->setNote("authorization", std::move(note));
    };
    LinuxContentFilterOptions filter;
    filter.clock = systemClock();
    filter.logSink = systemLogSink();
    filter.tellStatus = [status](const std::string& note) { status->setNote("flowReports", note); };
    Logger ownersLog(contentFilterSubsystem, "content-filter", filter.logSink);
    SocketOwnersOptions ownersOptions;
    // The socket programs watch one cgroup v2 and everything below it: by
    // default the whole hierarchy.
    if (const char* cgroup = std::getenv("LODESTAR_CGROUP"); cgroup != nullptr && *cgroup != '\0') {
        ownersOptions.cgroupPath = cgroup;
    }
    filter.socketOwners = makeSocketOwners(ownersLog, ownersOptions);
    // Hosts whose own packet or connection marks use our bits name three others.
    if (const char* bits = std::getenv("LODESTAR_CONNECTION_MARK_BITS"); bits != nullptr && *bits != '\0') {
        const auto chosen = connectionMarkBitsFromText(bits);
        if (!chosen) {
            std::cerr << "LODESTAR_CONNECTION_MARK_BITS must be a mask of exactly three bits, such as 0x70000000\n";
            return 2;
        }
        filter.marks = *chosen;
    }
    if (const char* queues = std::getenv("LODESTAR_DECIDE_IN_QUEUES"); queues != nullptr && *queues != '\0') {
        if (std::string_view(queues) != "1" && std::string_view(queues) != "0") {
            std::cerr << "LODESTAR_DECIDE_IN_QUEUES must be 1 or 0\n";
            return 2;
        }
        filter.kernelVerdicts = filter.kernelIsolation = std::string_view(queues) == "0";
    }
    // Names from the DNS answers this host receives label the flows; without
    // them (no CAP_NET_RAW) flows carry no host name.
    auto hostNames = std::make_shared<HostNameCache>(filter.clock);
    DnsAnswerListener dnsAnswers(hostNames, Logger(contentFilterSubsystem, "host-names", filter.logSink));
    dnsAnswers.start();
    filter.hostNameOf = [hostNames](const IpAddress& address) {
        return hostNames->nameFor(address.family, address.bytes.data());
    };
    environment.contentFilter = std::make_shared<LinuxContentFilter>(std::move(filter));
    environment.resolveSource = makeSourceResolver(codeSigning);
    environment.logSink = systemLogSink();
    environment.mainQueue = queue;
    environment.runMainLoop = [queue] { queue->run(); };
    environment.ignoreSignal = [](int signal) { std::signal(signal, SIG_IGN); };
    // Ending the main loop lets the entry point close the service and return the status.
    environment.exitProcess = [queue](int) { queue->stop(); };
    environment.standardError = &std::cerr;
    environment.tellServiceManager = [status](ServiceManagerState state) {
        notifyServiceManager(state);
        // Readiness says "Answering polls" alone: the notes that stand follow.
        if (state == ServiceManagerState::ready) status->publish();
    };
    return runNetworkObserver(environment);
}
