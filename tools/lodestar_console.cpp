// Plays the Lodestar app against the observers: polls a service, pages
// through its journal and prints what it sees.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "core/observation_journal.h"
#include "endpoint/endpoint_service.h"
#include "platform/xpc/xpc_client.h"

namespace lodestar {
namespace {

constexpr const char* usage =
    "usage: lodestar-console endpoint [--follow] [--json] [--diagnostics] [--cursor N]\n"
    "\n"
    "Polls the endpoint observer as the Lodestar app does and prints what it reports.\n"
    "\n"
    "  --follow        keep polling every second until interrupted; page through\n"
    "                  backlogs and start again from cursor 0 when the observer\n"
    "                  begins a new session\n"
    "  --json          print each snapshot as one line of JSON instead of text\n"
    "  --diagnostics   also print a delivery-diagnostics summary with each poll\n"
    "  --cursor N      start after event N instead of 0\n"
    "  --help          show this help\n"
    "\n"
    "The observer admits only this program when it is signed as\n"
    "com.lanternworks.lodestar by the observer's own team.\n"
    "Environment: LODESTAR_RUNTIME_DIR (default /run/lodestar) locates the service.\n"
    "\n"
    "Exit status: 0 success, 2 usage, 3 service absent, 4 refused or closed,\n"
    "5 unreadable reply.\n";

std::atomic<bool> interrupted{false};

struct Options {
    bool follow = false;
    bool json = false;
    bool diagnostics = false;
    std::uint64_t cursor = 0;
};

std::string timeText(Date date) {
    const double unix = date.unixSeconds();
    const std::time_t seconds = static_cast<std::time_t>(unix);
    const int millis = static_cast<int>((unix - static_cast<double>(seconds)) * 1000.0);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis < 0 ? 0 : millis);
    return buffer;
}

void printEvent(const ObservationEvent& e) {
    std::cout << timeText(e.timestamp) << ' ' << rawString(e.kind) << " pid=" << e.process.pid
              << " user=" << e.process.userID << ' ' << e.process.executable;
    if (e.relatedProcess) {
        if (e.kind == ObservationEvent::Kind::fork) {
            std::cout << " child=" << e.relatedProcess->pid;
        } else {
            std::cout << " (was " << e.relatedProcess->executable << ')';
        }
    }
    if (e.path) std::cout << " path=" << *e.path;
    if (e.destinationPath) std::cout << " -> " << *e.destinationPath;
    if (e.exitStatus) std::cout << " status=" << *e.exitStatus;
    std::cout << '\n';
}

void printDiagnostics(const ObservationSnapshot& s) {
    if (!s.diagnostics) return;
    const EndpointDiagnostics& d = *s.diagnostics;
    std::cout << "diagnostics: callbacks=" << d.callbackCount << " slow=" << d.slowCallbacks
              << " maxCallbackNs=" << d.callbackMaxNanoseconds << " maxLagNs=" << d.deliveryLagMaxNanoseconds
              << " dropped=" << s.kernelDroppedEvents << " recentDropped=" << d.recentKernelDroppedEvents
              << " globalMissing=" << d.globalSequenceMissing << " selection=\"" << d.selection << "\"\n";
}

int followEndpoint(const Options& options) {
    std::string error;
    auto client = connectToService(endpointServiceName, &error);
    if (!client) {
        std::cerr << "lodestar-console: the endpoint observer is not running (" << error << ")\n";
        return 3;
    }
    std::uint64_t cursor = options.cursor;
    std::optional<Uuid> session;
    std::optional<std::pair<SensorState, std::string>> lastState;
    do {
        bool more = true;
        while (more && !interrupted) {
            auto pending = client->call(snapshotSelector, XPCArgument{XPCArgument::Kind::cursor, cursor, {}});
            while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                if (interrupted) return 0;
            }
            auto reply = pending.get();
            if (!reply) {
                std::cerr << "lodestar-console: the endpoint observer closed the connection: this program is not "
                             "admitted (it must be the Lodestar app signed by the observer's team), or the observer "
                             "stopped\n";
                return 4;
            }
            if (reply->empty()) {
                std::cerr << "lodestar-console: the observer could not answer this poll\n";
                return 5;
            }
            auto decoded = decodeJson<ObservationSnapshot>(*reply);
            if (!decoded) {
                std::cerr << "lodestar-console: unreadable snapshot: " << decoded.error() << '\n';
                return 5;
            }
            const ObservationSnapshot& s = decoded.value();
            // A new session restarts ids at 1: an old cursor would skip its first events.
            if (session && *session != s.sessionID) {
                if (!options.json) std::cout << "-- the observer began a new session; reading from the start\n";
                session = s.sessionID;
                cursor = 0;
                continue;
            }
            session = s.sessionID;
            if (options.json) {
                std::cout << *reply << '\n';
            } else {
                const auto state = std::make_pair(s.state, s.detail);
                if (state != lastState) {
                    std::cout << "-- state: " << rawString(s.state) << ": " << s.detail << '\n';
                    lastState = state;
                }
                if (s.historyTruncated) {
                    std::cout << "-- history truncated: events after cursor " << cursor
                              << " were overwritten before they could be read\n";
                }
                for (const auto& event : s.events) printEvent(event);
                if (options.diagnostics) printDiagnostics(s);
            }
            std::cout.flush();
            cursor = s.cursor;
            more = s.hasMore;
        }
        for (int i = 0; i < 10 && options.follow && !interrupted; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } while (options.follow && !interrupted);
    return 0;
}

}  // namespace
}  // namespace lodestar

int main(int argc, char** argv) {
    using namespace lodestar;
    Options options;
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        (argc < 2 ? std::cerr : std::cout) << usage;
        return argc < 2 ? 2 : 0;
    }
    if (std::strcmp(argv[1], "endpoint") != 0) {
        std::cerr << "lodestar-console: unknown service \"" << argv[1] << "\"\n\n" << usage;
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--follow") {
            options.follow = true;
        } else if (argument == "--json") {
            options.json = true;
        } else if (argument == "--diagnostics") {
            options.diagnostics = true;
        } else if (argument == "--cursor" && i + 1 < argc) {
            char* end = nullptr;
            options.cursor = std::strtoull(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || argv[i][0] == '-') {
                std::cerr << "lodestar-console: --cursor takes a whole number\n";
                return 2;
            }
        } else if (argument == "--help" || argument == "-h") {
            std::cout << usage;
            return 0;
        } else {
            std::cerr << "lodestar-console: unknown option \"" << argument << "\"\n\n" << usage;
            return 2;
        }
    }
    std::signal(SIGINT, [](int) { interrupted = true; });
    std::signal(SIGTERM, [](int) { interrupted = true; });
    return followEndpoint(options);
}
