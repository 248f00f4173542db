// Plays the Lodestar app against the observers: polls their journals page
// by page, prints what they report, and sends the network observer's
// policy requests. This file is the entry: the commands, their options and
// help; the parts are in tools/console/.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "network/network_policy_engine.h"
#include "network/policy_records.h"
#include "tools/app_table.h"
#include "tools/console/console_followers.h"
#include "tools/console/console_options.h"
#include "tools/console/console_status.h"
#include "tools/console/observer_connection.h"
#include "tools/console/policy_command.h"
#include "tools/console_text.h"
#include "tools/event_filter.h"
#include "tools/top_screen.h"

namespace lodestar {
namespace {

constexpr const char* footer =
    "Environment:\n"
    "  LODESTAR_RUNTIME_DIR      where the observers' sockets are (default /run/lodestar)\n"
    "  LODESTAR_TRUST_ANCHORS    trusted anchors, used to read this program's own team\n"
    "                            (default /etc/lodestar/anchors)\n"
    "  LODESTAR_NETWORK_SERVICE  the network observer's service name; by default the\n"
    "                            socket in the runtime directory named <team>" ".com.lanternworks.\n"
    "                            lodestar.network.observer.<version>, <team> being this\n"
    "                            program's own signing team; of several, the largest\n"
    "                            version, compared number by number (1.10 after 1.9)\n"
    "\n"
    "The observers admit only this program signed as com.lanternworks.lodestar by\n"
    "their own team.\n"
    "\n"
    "Text output escapes control characters (\\n, \\t, \\r, \\\\ and \\xNN), so\n"
    "every event is one line.\n"
    "\n"
    "Policy commands take --json (the reply as one line of JSON), and --revision N,\n"
    "--session UUID and --expires-in SECONDS to set the request's fields instead of\n"
    "taking them from a fresh snapshot; see 'lodestar-console policy --help'.\n"
    "\n"
    "Exit status:\n"
    "  0    success (or interrupted while following)\n"
    "  1    a policy request was refused (for any reason but its subject)\n"
    "  2    usage error\n"
    "  3    not running: the observer's socket is missing or nobody listens on it\n"
    "  4    refused: the observer closed the connection before any reply (this\n"
    "       program is not admitted, or the observer is full)\n"
    "  5    unreadable: an empty or undecodable reply\n"
    "  6    closed: the connection was lost after the observer had answered\n"
    "  7    subject unknown: the signing identifier is in none of this account's\n"
    "       flows or rules or names several subjects, or the observer refused the\n"
    "       subject as unavailable (which it also answers while its data provider\n"
    "       is not ready)\n"
    "  8    not authorised: polkit did not authorise the rule change (loosening a\n"
    "       rule needs the person's password, typed at this program's terminal or\n"
    "       in the desktop's prompt; see 'lodestar-console policy --help')\n"
    "  130  interrupted during a policy command; if the request had been sent,\n"
    "       whether it was applied is unknown\n";

}  // namespace
}  // namespace lodestar

int main(int argc, char** argv) {
    using namespace lodestar;
    // First of all: until this process is not dumpable, any process of the
    // same user may attach to it or write its memory, and the observers
    // would then serve what that process makes it say.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        std::perror("lodestar-console: cannot protect this process's memory");
        return exitUsage;
    }
    CLI::App app{"Plays the Lodestar app against the observers: polls their journals as the app does, prints what "
                 "they report, and sends the network observer's policy requests.",
                 programName};
    app.footer(footer);
    app.set_version_flag("--version", std::string(programName) + " 1.0.0");
    app.require_subcommand(1);
    app.fallthrough(false);

    FollowOptions options;
    auto addFollowOptions = [&options](CLI::App* command) {
        command->add_flag("--follow", options.follow,
                          "keep polling every second until interrupted; page through backlogs and start again "
                          "from cursor 0 when the observer begins a new session");
        command->add_flag("--json", options.json, "print each snapshot as one line of JSON instead of text");
        command->add_option("--cursor", options.cursor, "start after event N instead of 0")
            ->type_name("N")
            ->check(wholeNumberCheck("cursor"));
    };

    constexpr const char* filterFooter =
        "Filters keep the events that meet every criterion given; a criterion given\n"
        "more than once keeps events that meet any of its values. Each command takes the\n"
        "filters that can match what it prints (endpoint no --host, --port or --verdict,\n"
        "network no --startup); under all, a process event asked for a host, port or\n"
        "verdict, and a flow asked for startup changes, is left out. --kind takes the\n"
        "words the console prints (exec as well as execution).\n"
        "With --json, a filtered page is written anew with the kept events, one JSON\n"
        "document per line; its cursor and hasMore are the observer's.";

    CLI::App* endpoint = app.add_subcommand("endpoint", "poll the endpoint observer (process and startup-file events)");
    addFollowOptions(endpoint);
    addFilterOptions(endpoint, options.filter, EventFilterScope::endpoint);
    endpoint->footer(filterFooter);
    auto* json = endpoint->get_option("--json");
    endpoint->add_flag("--diagnostics", options.diagnostics, "also print a delivery-diagnostics line with each poll")
        ->excludes(json);

    CLI::App* network = app.add_subcommand(
        "network", "poll the network observer: flows with the app behind each, provider state and policy summary");
    addFollowOptions(network);
    addFilterOptions(network, options.filter, EventFilterScope::network);
    ByAppOptions byApp;
    std::vector<std::string> columnNames;
    for (const AppColumn column : appColumns()) columnNames.emplace_back(columnName(column));
    auto* byAppFlag = network->add_flag(
        "--by-app", byApp.enabled,
        "print the Apps table once instead of the flows: one row per app (or per program and user when "
        "unsigned) with the bytes it received and sent since the observer began counting, its flows in and out "
        "in the last minute and in all, remote hosts, age of its last flow, blocked attempts and this account's "
        "rule; with --json one document");
    byAppFlag->excludes(network->get_option("--follow"));
    network
        ->add_option_function<std::string>(
            "--sort", [&byApp](const std::string& name) { byApp.sort = *appColumnFromName(name); },
            "with --by-app, the column to sort by, largest first (default out-1m)")
        ->type_name("COLUMN")
        ->check(CLI::IsMember(columnNames))
        ->needs(byAppFlag);
    network->add_flag("--ascending", byApp.ascending, "with --by-app, smallest first")->needs(byAppFlag);
    network->footer(std::string(filterFooter) +
                    "\n\nWith --by-app the filters choose which flows are counted (a row's bytes\n"
                    "are its app's whole traffic). Columns (--sort):\n"
                    "  app, user, rx, tx (bytes received and sent since the observer started\n"
                    "  counting, IP headers included), in-1m, out-1m (flows in the last minute),\n"
                    "  in, out (all read), hosts (distinct remote hosts), last (age of the newest\n"
                    "  flow), blocked (flows an app rule dropped), rule (this account's rule).\n"
                    "  rx/s, tx/s, rx-1m and tx-1m need two polls: top shows them.");

    CLI::App* all = app.add_subcommand("all", "poll both observers; each line is marked with its observer");
    addFollowOptions(all);
    addFilterOptions(all, options.filter, EventFilterScope::both);
    all->footer(filterFooter);

    CLI::App* top = app.add_subcommand(
        "top", "full-screen live view of both observers: apps and their flows, startup-file changes and execs, "
               "each observer's state; block an app or isolate the host at a keypress");
    TopOptions topOptions;
    top->add_option_function<std::string>(
           "--sort", [&topOptions](const std::string& name) { topOptions.sort = *appColumnFromName(name); },
           "the Apps column to sort by at start, largest first (default tx-1m); < and > change it")
        ->type_name("COLUMN")
        ->check(CLI::IsMember(columnNames));
    top->add_flag("--ascending", topOptions.ascending, "smallest first at start; r reverses it");
    top->footer(std::string(topKeysHelp) +
                "\nIt polls each observer once a second, paging through whatever is new (at most\n"
                "the whole journal) so it never falls behind; the third line from the bottom\n"
                "shows what the polls cost. It needs a terminal of at least 80x24 to show every\n"
                "pane; without colours it highlights in reverse video. The terminal is restored\n"
                "on q, Ctrl-C, SIGTERM, SIGHUP and fatal signals. Exit status 0, or 2 when\n"
                "there is no terminal to drive.");

    CLI::App* policy = app.add_subcommand("policy", "send a policy request to the network observer and print its reply");
    policy->require_subcommand(1);
    PolicyOptions command;
    auto addPolicyOptions = [&command](CLI::App* subcommand) {
        subcommand->add_flag("--json", command.json, "print the reply as one line of JSON instead of text");
        subcommand
            ->add_option_function<std::string>(
                "--revision", [&command](const std::string& text) { command.revision = wholeNumber(text); },
                "expect policy revision N instead of the fresh snapshot's; a stale refusal is final")
            ->type_name("N")
            ->check(wholeNumberCheck("revision"));
        subcommand
            ->add_option_function<std::string>(
                "--session", [&command](const std::string& text) { command.session = Uuid::parse(text); },
                "name observer session UUID instead of the fresh snapshot's; a stale refusal is final")
            ->type_name("UUID")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    return Uuid::parse(text) ? std::string()
                                             : "the session must be a UUID, not \"" + escapedText(text) + "\"";
                },
                "", "session"));
        subcommand
            ->add_option_function<std::string>(
                "--expires-in", [&command](const std::string& text) { command.expiresIn = *secondsFromText(text); },
                "let the request expire SECONDS after it is sent instead of 30; sent as given, even when the "
                "observer will refuse it")
            ->type_name("SECONDS")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    return secondsFromText(text) ? std::string()
                                                 : "the lifetime must be a finite number of seconds, not \"" +
                                                       escapedText(text) + "\"";
                },
                "", "seconds"));
    };
    CLI::App* block = policy->add_subcommand("block", "block an app of this account");
    block->add_option("SUBJECT", command.subject, "a subject id, or a signing identifier shown by `network`")
        ->required();
    block->add_option("--direction", command.direction, "which connections to block")
        ->required()
        ->check(CLI::IsMember({"outgoing", "incoming", "both"}));
    CLI::App* unblock = policy->add_subcommand("unblock", "remove this account's rule for an app");
    unblock->add_option("SUBJECT", command.subject, "a subject id, or a signing identifier shown by `network`")
        ->required();
    CLI::App* isolate = policy->add_subcommand("isolate", "drop all non-loopback traffic (administrator only)");
    CLI::App* restore = policy->add_subcommand("restore", "end isolation and delete every account's rules (administrator only)");
    for (CLI::App* subcommand : {block, unblock, isolate, restore}) {
        addPolicyOptions(subcommand);
        // Not the whole program's footer again: what they share is said once, under policy.
        subcommand->footer("Who may change what, retries and exit statuses: 'lodestar-console policy --help'.");
    }
    policy->footer(
        "Each request is built from a fresh snapshot (session and revision) and expires 30 s\n"
        "ahead. Every policy command also takes:\n"
        "  --json                print the reply as one line of JSON instead of text\n"
        "  --revision N          expect revision N instead of the snapshot's\n"
        "  --session UUID        name observer session UUID instead of the snapshot's\n"
        "  --expires-in SECONDS  expire SECONDS after sending instead of 30; a lifetime\n"
        "                        the observer refuses is still sent\n"
        "A subject named by signing identifier is still looked up in a snapshot.\n"
        "\n"
        "A request refused as stale because the policy moved between the snapshot and\n"
        "the request is sent again from a fresh snapshot, at most 3 attempts in all,\n"
        "each retry said on standard error; never when --revision or --session is given.\n"
        "\n"
        "Who may change what: an account changes only its own apps' rules (the\n"
        "administrator alone isolates and restores). The observer asks polkit first:\n"
        "blocking an app, or widening its block, is allowed without a prompt; unblocking,\n"
        "narrowing a block or turning it to the other direction needs the person's own\n"
        "password. On a terminal this program starts polkit's text agent to ask for it;\n"
        "without a terminal the desktop's agent asks, and without either the change is\n"
        "refused (exit status 8). Root is never asked. Administrators change this with\n"
        "polkit rules for the actions com.lanternworks.lodestar.network.tighten-rule and\n"
        "com.lanternworks.lodestar.network.loosen-rule.\n"
        "\n"
        "Exit status: 0 accepted; 1 refused; 7 subject unknown (not in this account's\n"
        "flows or rules, several subjects, or refused by the observer as unavailable);\n"
        "8 not authorised by polkit; 130 interrupted (if the request had been sent, whether it was applied is\n"
        "unknown); 2 to 6 as in 'lodestar-console --help'.");

    const std::set<std::string> commands = {"endpoint", "network", "all", "top", "policy"};
    if (argc > 1 && argv[1][0] != '-' && commands.count(argv[1]) == 0) {
        std::cerr << programName << ": unknown command \"" << escapedText(std::string_view(argv[1])) << "\"\nRun '"
                  << programName << " --help' for usage.\n";
        return exitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << programName << ": " << e.what() << "\nRun '" << programName << " --help' for usage.\n";
        return exitUsage;
    }

    if (top->parsed()) {
        topOptions.endpointService = [] { return std::string(endpointServiceName); };
        topOptions.networkService = networkServiceName;
        return runTop(topOptions);
    }

    std::signal(SIGINT, [](int) { interrupted = true; });
    std::signal(SIGTERM, [](int) { interrupted = true; });

    // The observers serve each account its own events only, root's too: a
    // filter on other users alone can never match, which is said, not left
    // to look like an empty journal.
    const auto self = static_cast<std::uint32_t>(::geteuid());
    const auto& users = options.filter.users;
    if (!users.empty() && std::find(users.begin(), users.end(), self) == users.end()) {
        std::cerr << programName << ": note: the observers show each account its own events and flows only (root "
                  << "included), so --user matches nothing for user " << self << "; run the console as that user\n";
    }

    std::vector<std::unique_ptr<Follower>> followers;
    if (endpoint->parsed()) {
        followers.push_back(makeEndpointFollower("", options));
    } else if (network->parsed() && byApp.enabled) {
        return printByApp(options, byApp, networkServiceName());
    } else if (network->parsed()) {
        followers.push_back(makeNetworkFollower("", options, networkServiceName()));
    } else if (all->parsed()) {
        followers.push_back(makeEndpointFollower("[endpoint] ", options));
        followers.push_back(makeNetworkFollower("[network] ", options, networkServiceName()));
    } else if (policy->parsed()) {
        // Exactly one action, by name: no command ever falls back to another.
        using Action = NetworkPolicyRequest::Action;
        const std::pair<CLI::App*, Action> actions[] = {{block, Action::setAppRule},
                                                         {unblock, Action::removeAppRule},
                                                         {isolate, Action::isolate},
                                                         {restore, Action::restoreAll}};
        std::optional<Action> chosen;
        int given = 0;
        for (const auto& [subcommand, action] : actions) {
            if (subcommand->parsed()) {
                chosen = action;
                ++given;
            }
        }
        if (given != 1) {
            std::cerr << programName << ": give exactly one policy command\nRun '" << programName
                      << " policy --help' for usage.\n";
            return exitUsage;
        }
        return sendPolicy(*chosen, command);
    } else {
        std::cerr << programName << ": give a command\nRun '" << programName << " --help' for usage.\n";
        return exitUsage;
    }
    return follow(followers, options.follow);
}

