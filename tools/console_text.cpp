#include "tools/console_text.h"

#include <cstdio>

namespace lodestar {

std::string escapedText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02X", byte);
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string escapedText(const std::optional<std::string>& text) {
    return text ? escapedText(std::string_view(*text)) : std::string("-");
}

std::string waitStatusText(std::int32_t status) {
    const int low = status & 0x7F;
    if (low == 0) return "exit " + std::to_string((status >> 8) & 0xFF);
    if (low == 0x7F) return "stopped by signal " + std::to_string((status >> 8) & 0xFF);
    std::string text = "killed by signal " + std::to_string(low);
    if ((status & 0x80) != 0) text += " (core dumped)";
    return text;
}

}  // namespace lodestar
