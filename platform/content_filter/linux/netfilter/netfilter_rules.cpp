#include "platform/content_filter/linux/netfilter/netfilter_rules.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>


extern char** environ;

namespace lodestar {

namespace {

constexpr const char* flowOutChain = "LODESTAR-FLOW-OUT";
constexpr const char* flowInChain = "LODESTAR-FLOW-IN";
constexpr const char* judgedOutChain = "LODESTAR-JUDGED-OUT";
constexpr const char* judgedInChain = "LODESTAR-JUDGED-IN";
constexpr const char* packetChain = "LODESTAR-PACKETS";
// Output of a failing tool kept for the error text.
constexpr std::size_t errorTextLimit = 2048;

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string queueTarget(QueueRange queues) {
    // Without a reader bound to the queue, packets pass: a dead daemon
    // leaves the host's traffic flowing, unobserved.
    // With several queues, the CPU that handles a packet picks its queue:
    // a hash of the addresses would send all flows between two hosts to
    // one reader.
    std::string target = queues.count > 1 ? "-j NFQUEUE --queue-balance " + std::to_string(queues.first) + ":" +
                                                std::to_string(queues.first + queues.count - 1) + " --queue-cpu-fanout"
                                          : "-j NFQUEUE --queue-num " + std::to_string(queues.first);
    return target + " --queue-bypass";
}

// The tools live in the system's own directories; PATH is not consulted.
std::optional<std::string> toolPath(std::string_view name) {
    for (const char* directory : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = std::string(directory) + std::string(name);
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

struct ToolResult {
    bool ok = false;
    std::string output;
};

// Runs a tool with fixed arguments, feeding `input` on its standard input.
ToolResult runTool(std::string_view name, const std::vector<std::string>& arguments, const std::string& input = {}) {
    ToolResult result;
    const auto path = toolPath(name);
    if (!path) {
        result.output = std::string(name) + " is not installed";
        return result;
    }
    int inputPipe[2];
    int outputPipe[2];
    if (::pipe2(inputPipe, O_CLOEXEC) < 0) {
        result.output = std::strerror(errno);
        return result;
    }
    if (::pipe2(outputPipe, O_CLOEXEC) < 0) {
        result.output = std::strerror(errno);
        ::close(inputPipe[0]);
        ::close(inputPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inputPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 2);
    std::vector<char*> argv;
    std::string program = *path;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // A clean environment: nothing of the caller's steers the tool.
    char pathVariable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {pathVariable, nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(inputPipe[0]);
    ::close(outputPipe[1]);
    if (spawned != 0) {
        ::close(inputPipe[1]);
        ::close(outputPipe[0]);
        result.output = std::string("cannot run ") + program + ": " + std::strerror(spawned);
        return result;
    }
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = ::write(inputPipe[1], input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(inputPipe[1]);
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(outputPipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (result.output.size() < errorTextLimit) result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(outputPipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == ' ')) {
        result.output.pop_back();
    }
    return result;
}

constexpr std::array<std::string_view, 2> tools = {"iptables", "ip6tables"};

// Takes out the jumps to our chains, then the chains; each step may find
// nothing to do.
void removeChains(std::string_view table, const std::vector<std::pair<std::string, std::string>>& jumps,
                  const std::vector<std::string>& chains) {
    for (const auto tool : tools) {
        for (const auto& [builtin, rule] : jumps) {
            // A crashed run may have left a jump more than once.
            for (int attempt = 0; attempt < 16; ++attempt) {
                std::vector<std::string> arguments = {"-w", "-t", std::string(table), "-D", builtin};
                std::string_view rest = rule;
                while (!rest.empty()) {
                    const auto space = rest.find(' ');
                    arguments.emplace_back(rest.substr(0, space));
                    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
                }
                if (!runTool(tool, arguments).ok) break;
            }
        }
        for (const auto& chain : chains) runTool(tool, {"-w", "-t", std::string(table), "-F", chain});
        for (const auto& chain : chains) runTool(tool, {"-w", "-t", std::string(table), "-X", chain});
    }
}

std::optional<std::string> restore(const std::string& rules) {
    for (const auto tool : tools) {
        const std::string restoreTool = std::string(tool) + "-restore";
        const auto result = runTool(restoreTool, {"-w", "--noflush"}, rules);
        if (!result.ok) return restoreTool + " failed: " + result.output;
    }
    return std::nullopt;
}

// Outbound flows are judged in the mangle table, before the nat table's
// OUTPUT chain can rewrite the destination: the socket still holds the
// address the app connected to. Inbound flows are judged in the filter
// table, after any destination rewrite, at the address the socket has.
const std::vector<std::pair<std::string, std::string>> outboundJumps = {
    {"OUTPUT", std::string("-j ") + flowOutChain},
};
const std::vector<std::string> outboundChains = {flowOutChain, judgedOutChain};
const std::vector<std::pair<std::string, std::string>> inboundJumps = {
    {"INPUT", std::string("-j ") + flowInChain},
};
const std::vector<std::string> inboundChains = {flowInChain, judgedInChain};
const std::vector<std::pair<std::string, std::string>> packetJumps = {
    {"INPUT", std::string("! -i lo -j ") + packetChain},
    {"OUTPUT", std::string("! -o lo -j ") + packetChain},
    {"FORWARD", std::string("-j ") + packetChain},
};
const std::vector<std::string> packetChains = {packetChain};

}  // namespace

std::string flowRulesText(QueueRange queues, const ConnectionMarkBits& marks,
                          const std::optional<PacketMatcherPaths>& matchers) {
    const std::string cut = hex(marks.cut) + "/" + hex(marks.cut);
    std::string text;
    const auto table = [&](const char* name, const std::vector<std::pair<std::string, std::string>>& jumps,
                           const char* chain, const char* judgedChain, std::uint32_t judged, bool bySocket) {
        const std::string bit = hex(judged) + "/" + hex(judged);
        text += std::string("*") + name + "\n";
        text += std::string(":") + chain + " - [0:0]\n";
        text += std::string(":") + judgedChain + " - [0:0]\n";
        for (const auto& [builtin, rule] : jumps) text += "-I " + builtin + " 1 " + rule + "\n";
        // A cut flow stays cut, both ways.
        text += std::string("-A ") + chain + " -m connmark --mark " + cut + " -j DROP\n";
        if (bySocket) {
            // Each socket's flow to each remote end is judged once, whatever
            // the tracker makes of its packets: a new socket that reuses the
            // addresses and ports of a tracked connection is a new flow, and
            // nothing an app can set on its packets (a mark) lets them skip
            // judgement. Replies of inbound UDP flows are not new flows.
            text += std::string("-A ") + chain + " -p tcp --syn -g " + judgedChain + "\n";
            text += std::string("-A ") + chain + " -p udp -m conntrack --ctdir ORIGINAL -g " + judgedChain + "\n";
            // The allowed matcher first: most packets here belong to allowed
            // flows. For a dropped pair it only notes the socket again.
            text += std::string("-A ") + judgedChain + " -m bpf --object-pinned " + matchers->allowed + " -j RETURN\n";
            text += std::string("-A ") + judgedChain + " -m bpf --object-pinned " + matchers->dropped + " -j DROP\n";
            text += std::string("-A ") + judgedChain + " " + queueTarget(queues) + "\n";
            text += "COMMIT\n";
            return;
        }
        // A first packet comes back from the queue marked when it was
        // allowed: the mark moves to its connection, and the packet goes on
        // past our chain.
        text += std::string("-A ") + chain + " -m mark --mark " + bit + " -g " + judgedChain + "\n";
        // Further datagrams of an allowed UDP flow are not queued again. A
        // TCP SYN always is, whatever the tracker makes of it: a new socket
        // may reuse the addresses and ports of a connection the tracker
        // still holds (and then does not call the SYN new), and only the
        // socket tells a new connection from a retransmission.
        text += std::string("-A ") + chain + " -p udp -m connmark --mark " + bit + " -j RETURN\n";
        text += std::string("-A ") + chain + " -p tcp --syn " + queueTarget(queues) + "\n";
        text += std::string("-A ") + chain + " -p udp -m conntrack --ctstate NEW " + queueTarget(queues) + "\n";
        text += std::string("-A ") + judgedChain + " -j CONNMARK --set-xmark " + bit + "\n";
        text += std::string("-A ") + judgedChain + " -j MARK --set-xmark 0x0/" + hex(judged) + "\n";
        text += "COMMIT\n";
    };
    table("mangle", outboundJumps, flowOutChain, judgedOutChain, marks.judgedOutbound, matchers.has_value());
    table("filter", inboundJumps, flowInChain, judgedInChain, marks.judgedInbound, false);
    return text;
}

std::string packetRulesText(QueueRange queues) {
    // The security table comes after the mangle and filter tables at every
    // hook, so the new-flow queues still see a flow that isolation then drops.
    std::string text = "*security\n";
    for (const auto& chain : packetChains) text += ":" + chain + " - [0:0]\n";
    for (const auto& [builtin, rule] : packetJumps) text += "-I " + builtin + " 1 " + rule + "\n";
    text += std::string("-A ") + packetChain + " " + queueTarget(queues) + "\n";
    text += "COMMIT\n";
    return text;
}

std::optional<std::string> NetfilterRules::installFlowRules(QueueRange queues, const ConnectionMarkBits& marks,
                                                            const std::optional<PacketMatcherPaths>& matchers) {
    removeFlowRules();
    if (auto error = restore(flowRulesText(queues, marks, matchers))) {
        removeFlowRules();
        return error;
    }
    return std::nullopt;
}

void NetfilterRules::removeFlowRules() {
    removeChains("mangle", outboundJumps, outboundChains);
    removeChains("filter", inboundJumps, inboundChains);
}

std::optional<std::string> NetfilterRules::installPacketRules(QueueRange queues) {
    removePacketRules();
    if (auto error = restore(packetRulesText(queues))) {
        removePacketRules();
        return error;
    }
    return std::nullopt;
}

void NetfilterRules::removePacketRules() { removeChains("security", packetJumps, packetChains); }

}  // namespace lodestar
