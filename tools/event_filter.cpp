#include "tools/event_filter.h"

#include <algorithm>
#include <charconv>

#include "tools/console_text.h"

namespace lodestar {

namespace {

template <typename T>
bool anyOf(const std::vector<T>& wanted, const auto& test) {
    // The empty case must be tested by itself, because std::any_of over nothing is false and an
    // option that was not given would then drop every event.
    return wanted.empty() || std::any_of(wanted.begin(), wanted.end(), test);
}

bool sameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// The name itself, or a name under it: "example.com" takes
// "www.example.com" but not "badexample.com".
bool hostNameMatches(std::string_view name, std::string_view wanted) {
    if (sameLetters(name, wanted)) return true;
    return name.size() > wanted.size() && name[name.size() - wanted.size() - 1] == '.' &&
           sameLetters(name.substr(name.size() - wanted.size()), wanted);
}

std::optional<std::uint16_t> portNumber(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The number must end where the text ends and fit 16 bits: "443" passes, while "443x", "70000"
    // and "?" give none.
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

bool startsWith(const std::optional<std::string>& text, const std::string& prefix) {
    return text && text->starts_with(prefix);
}

}  // namespace

std::vector<std::string_view> eventFilterKinds(EventFilterScope scope) {
    std::vector<std::string_view> kinds;
    if (scope != EventFilterScope::network) {
        kinds = {"execution",          "exec",
                 "fork",               "exit",
                 "persistence",        "persistenceCreated",
                 "persistenceModified", "persistenceRenamed",
                 "persistenceDeleted"};
    }
    if (scope != EventFilterScope::endpoint) {
        kinds.push_back("outgoing");
        kinds.push_back("incoming");
    }
    return kinds;
}

std::string identityWord(const ObservedProcess& process) {
    if (!process.signingID.empty()) return process.signingID;
    return process.executable.empty() ? noIdentity : unsignedIdentity;
}

std::string identityWord(const NetworkSource& source) {
    if (source.signingID && !source.signingID->empty()) return *source.signingID;
    return source.executable && !source.executable->empty() ? unsignedIdentity : noIdentity;
}

std::string eventFilterKind(std::string_view word) {
    return word == "exec" ? std::string("execution") : std::string(word);
}

bool isStartupChange(ObservationEvent::Kind kind) {
    using Kind = ObservationEvent::Kind;
    return kind == Kind::persistenceCreated || kind == Kind::persistenceModified || kind == Kind::persistenceRenamed ||
           kind == Kind::persistenceDeleted;
}

bool EventFilter::matches(const ObservationEvent& e) const {
    // Fields only flows carry.
    if (!hosts.empty() || !ports.empty() || verdict) return false;
    if (startupOnly && !isStartupChange(e.kind)) return false;
    const std::string_view kind = rawString(e.kind);
    if (!anyOf(kinds, [&](const std::string& k) {
            return k == kind || (k == "persistence" && isStartupChange(e.kind));
        })) {
        return false;
    }
    const bool forked = e.kind == ObservationEvent::Kind::fork && e.relatedProcess;
    if (!anyOf(pids, [&](std::int32_t pid) { return e.process.pid == pid || (forked && e.relatedProcess->pid == pid); })) {
        return false;
    }
    if (!anyOf(users, [&](std::uint32_t user) { return e.process.userID == user; })) return false;
    if (!anyOf(programPrefixes, [&](const std::string& p) { return e.process.executable.starts_with(p); })) {
        return false;
    }
    return anyOf(apps, [&](const std::string& app) { return identityWord(e.process) == app; });
}

bool EventFilter::matches(const NetworkConnectionEvent& e) const {
    if (startupOnly) return false;
    const std::string_view direction = rawString(e.direction);
    if (!anyOf(kinds, [&](const std::string& k) { return k == direction; })) return false;
    // Either process behind the flow answers for it.
    const NetworkSource* sources[] = {&e.source, e.socketProcess ? &*e.socketProcess : nullptr};
    const auto eitherSource = [&](const auto& test) {
        return std::any_of(std::begin(sources), std::end(sources), [&](const NetworkSource* s) { return s && test(*s); });
    };
    if (!anyOf(pids, [&](std::int32_t pid) { return eitherSource([&](const auto& s) { return s.pid == pid; }); })) {
        return false;
    }
    if (!anyOf(users, [&](std::uint32_t user) { return eitherSource([&](const auto& s) { return s.userID == user; }); })) {
        return false;
    }
    if (!anyOf(programPrefixes, [&](const std::string& prefix) {
            return eitherSource([&](const auto& s) { return startsWith(s.executable, prefix); });
        })) {
        return false;
    }
    if (!anyOf(apps, [&](const std::string& app) {
            return eitherSource([&](const auto& s) { return identityWord(s) == app; });
        })) {
        return false;
    }
    if (!anyOf(hosts, [&](const std::string& host) {
            return (e.remoteAddress && sameLetters(*e.remoteAddress, host)) ||
                   (e.hostname && hostNameMatches(*e.hostname, host));
        })) {
        return false;
    }
    const auto port = portNumber(e.remotePort);
    if (!anyOf(ports, [&](std::uint16_t wanted) { return port == wanted; })) return false;
    return !verdict || (*verdict == Verdict::blocked) == e.blockedByAppRule;
}

}  // namespace lodestar
