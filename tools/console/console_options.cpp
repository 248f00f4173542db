#include "tools/console/console_options.h"

#include <pwd.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "tools/console_text.h"

namespace lodestar {

// Digits only, within 64 bits: the converter would otherwise wrap "-1" and
// saturate larger numbers.
CLI::Validator wholeNumberCheck(std::string what) {
    return CLI::Validator(
        [what](std::string& text) -> std::string {
            static const std::string largest = std::to_string(std::numeric_limits<std::uint64_t>::max());
            const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            const std::size_t significant = text.find_first_not_of('0');
            const std::string_view value =
                significant == std::string::npos ? std::string_view("0") : std::string_view(text).substr(significant);
            if (!digits || value.size() > largest.size() || (value.size() == largest.size() && value > largest)) {
                return "the " + what + " must be a whole number from 0 to " + largest + ", not \"" +
                       escapedText(text) + "\"";
            }
            return {};
        },
        "", what);
}

// Only after wholeNumberCheck passed.
std::uint64_t wholeNumber(const std::string& text) {
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// A finite number of seconds, read whole: "nan", "inf", a number beyond a
// double and trailing text are usage errors, never sent.
std::optional<double> secondsFromText(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A user id, or a name this host knows.
std::optional<std::uint32_t> userFromText(const std::string& text) {
    // Digits are an id, or nothing when too large for one.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        return numberFromText<std::uint32_t>(text);
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

CLI::Validator textCheck(std::function<bool(const std::string&)> valid, std::string message) {
    return CLI::Validator(
        [valid, message](std::string& text) -> std::string {
            return valid(text) ? std::string() : message + ", not \"" + escapedText(text) + "\"";
        },
        "", "");
}

// An option that can never match what the subcommand prints: refused, with
// the filters the subcommand takes named.
void refuseFilter(CLI::App* command, const std::string& option, const std::string& takes, bool flag) {
    const std::string message = "can never match " + command->get_name() + "'s output; it takes " + takes;
    const auto refuse = [option, message](const std::vector<std::string>&) { throw CLI::ValidationError(option, message); };
    CLI::Option* refused = command->add_option_function<std::vector<std::string>>(option, refuse, "refused here");
    if (flag) refused->expected(0);
    refused->group("");
}

// The filter options of endpoint, network and all; each may be given more
// than once. Each subcommand takes only the filters that can match what it
// prints: flows have no startup changes, process events no remote end.
void addFilterOptions(CLI::App* command, EventFilter& filter, EventFilterScope scope) {
    const std::vector<std::string_view> words = eventFilterKinds(scope);
    std::vector<std::string> kinds(words.begin(), words.end());
    const std::string takes = scope == EventFilterScope::endpoint
                                  ? "--kind, --pid, --user, --program, --app and --startup"
                                  : "--kind, --pid, --user, --program, --app, --host, --port and --verdict";
    const char* kindHelp =
        scope == EventFilterScope::endpoint
            ? "keep events of this kind: execution (or exec), fork, exit, persistence (any startup-file change) or "
              "one of persistenceCreated, persistenceModified, persistenceRenamed, persistenceDeleted"
        : scope == EventFilterScope::network
            ? "keep flows in this direction: outgoing or incoming"
            : "keep events of this kind: execution (or exec), fork, exit, persistence (any startup-file change) or "
              "one of persistenceCreated, persistenceModified, persistenceRenamed, persistenceDeleted; for flows, "
              "outgoing or incoming";
    command
        ->add_option_function<std::vector<std::string>>(
            "--kind",
            [&filter](const std::vector<std::string>& values) {
                for (const auto& value : values) filter.kinds.push_back(eventFilterKind(value));
            },
            kindHelp)
        ->type_name("KIND")
        ->check(CLI::IsMember(kinds));
    command
        ->add_option_function<std::vector<std::string>>(
            "--pid",
            [&filter](const std::vector<std::string>& v) {
                for (const auto& text : v) filter.pids.push_back(*numberFromText<std::int32_t>(text));
            },
            "keep events of process PID (for a fork, the child's too; for a flow, its app or socket process)")
        ->type_name("PID")
        ->check(textCheck([](const std::string& t) { return numberFromText<std::int32_t>(t).has_value(); },
                          "the pid must be a whole number"));
    command
        ->add_option_function<std::vector<std::string>>(
            "--user",
            [&filter](const std::vector<std::string>& v) {
                for (const auto& text : v) filter.users.push_back(*userFromText(text));
            },
            "keep events of processes running as USER (a name or a number)")
        ->type_name("USER")
        ->check(textCheck([](const std::string& t) { return userFromText(t).has_value(); },
                          "the user must be a user id or a user name of this host"));
    command
        ->add_option_function<std::vector<std::string>>(
            "--program", appendTo(filter.programPrefixes),
            "keep events whose program's path begins with PREFIX (text, e.g. /usr/bin/)")
        ->type_name("PREFIX");
    command
        ->add_option_function<std::vector<std::string>>(
            "--app", appendTo(filter.apps),
            "keep events of the app with signing identifier ID, exactly as printed")
        ->type_name("ID");
    if (scope == EventFilterScope::endpoint) {
        for (const char* option : {"--host", "--port", "--verdict"}) refuseFilter(command, option, takes, false);
    } else {
    command
        ->add_option_function<std::vector<std::string>>(
            "--host", appendTo(filter.hosts),
            "keep flows to or from remote HOST: an address, or a host name and every name under it")
        ->type_name("HOST");
    command
        ->add_option_function<std::vector<std::string>>(
            "--port",
            [&filter](const std::vector<std::string>& v) {
                for (const auto& text : v) filter.ports.push_back(*numberFromText<std::uint16_t>(text));
            },
            "keep flows whose remote port is PORT")
        ->type_name("PORT")
        ->check(textCheck([](const std::string& t) { return numberFromText<std::uint16_t>(t).has_value(); },
                          "the port must be a number from 0 to 65535"));
    command
        ->add_option_function<std::string>(
            "--verdict",
            [&filter](const std::string& v) {
                filter.verdict = v == "blocked" ? EventFilter::Verdict::blocked : EventFilter::Verdict::allowed;
            },
            "keep flows an app rule blocked, or those it allowed")
        ->type_name("allowed|blocked")
        ->check(CLI::IsMember({"allowed", "blocked"}));
    }
    if (scope == EventFilterScope::network) {
        refuseFilter(command, "--startup", takes, true);
    } else {
        command->add_flag("--startup", filter.startupOnly, "keep startup-file changes only");
    }
}

}  // namespace lodestar
