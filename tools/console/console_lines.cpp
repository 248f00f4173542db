#include "tools/console/console_lines.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include "tools/console_text.h"
#include "tools/event_filter.h"

namespace lodestar {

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

std::string identityField(const std::string& word, const std::string& team) {
    std::string text = word.find(' ') == std::string::npos ? "id=" + escapedText(word) : "id=\"" + escapedText(word) + '"';
    if (!team.empty()) text += " team=" + escapedText(team);
    return text;
}

std::string identityText(const ObservedProcess& process) { return identityField(identityWord(process), process.teamID); }

std::string endpointText(const std::optional<std::string>& address, const std::optional<std::string>& port,
                         bool ipv6) {
    std::string text = address ? escapedText(*address) : std::string("?");
    if (ipv6 && address) text = "[" + text + "]";
    return text + ":" + (port ? escapedText(*port) : std::string("?"));
}

std::string sourceText(const NetworkSource& source) {
    std::ostringstream out;
    out << '"' << escapedText(source.displayName()) << "\" pid=" << source.pid << " user=" << source.userID << ' '
        << identityField(identityWord(source), source.teamID.value_or("")) << ' '
        << (source.signatureVerified ? "verified" : "unverified");
    return out.str();
}

std::string policySummary(const NetworkPolicySnapshot& p) {
    std::ostringstream out;
    out << "-- policy: revision " << p.revision << ", data " << (p.dataReady ? "ready" : "not ready") << ", packet "
        << (p.packetReady ? "ready" : "not ready") << ", isolation " << (p.isolated ? "on" : "off")
        << ", blocked attempts " << p.blockedAttempts << ", dropped packets " << p.droppedPackets << ", rules: ";
    if (p.rules.empty()) out << (p.anyRulesActive ? "none of yours (other accounts have rules)" : "none");
    for (std::size_t i = 0; i < p.rules.size(); ++i) {
        const NetworkAppRule& rule = p.rules[i];
        out << (i == 0 ? "" : "; ") << '"' << escapedText(rule.subject.name) << "\" " << escapedText(rule.subject.signingID)
            << " subject=" << rule.subject.id.text() << " blocks " << rawString(rule.block);
    }
    return out.str();
}

}  // namespace lodestar
