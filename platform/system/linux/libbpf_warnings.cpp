/*
 * Collects libbpf's messages in a caller's string while a capture lives, and joins them with the
 * errno text. The print callback has no context argument, so it finds the string through a
 * file-level pointer; the mutex, held for the capture's whole life, ties pointer and callback to
 * one capture.
 */
#include "platform/system/linux/libbpf_warnings.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace lodestar {

namespace {

std::mutex libbpfPrintLock;
std::string* libbpfWarnings = nullptr;  // guarded by libbpfPrintLock

int keepLibbpfWarning(enum libbpf_print_level level, const char* format, va_list arguments) {
    if (level == LIBBPF_DEBUG || libbpfWarnings == nullptr) return 0;
    char line[256];
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    if (length <= 0) return 0;
    // vsnprintf returns the length it wanted, not what it stored: a 300-character message leaves
    // 255 in line.
    std::string_view text(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    constexpr std::string_view prefix = "libbpf: ";
    if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
    if (text.empty()) return 0;
    constexpr std::size_t keptBytes = 600;
    if (!libbpfWarnings->empty()) libbpfWarnings->append("; ");
    libbpfWarnings->append(text);
    // Cutting from the front keeps the newest text: 650 bytes lose their first 50.
    if (libbpfWarnings->size() > keptBytes) libbpfWarnings->erase(0, libbpfWarnings->size() - keptBytes);
    return 0;
}

}  // namespace

LibbpfWarningCapture::LibbpfWarningCapture(std::string& into) : guard_(libbpfPrintLock) {
    libbpfWarnings = &into;
    previous_ = libbpf_set_print(keepLibbpfWarning);
}

LibbpfWarningCapture::~LibbpfWarningCapture() {
    // guard_ unlocks only after this body, so the next capture finds the old callback back in
    // place.
    libbpf_set_print(previous_);
    libbpfWarnings = nullptr;
}

std::string describeEbpfFailure(const std::string& step, int error, const std::string& warnings) {
    std::string text = step + ": " + std::strerror(error);
    if (!warnings.empty()) text += " (libbpf: " + warnings + ")";
    return text;
}

}  // namespace lodestar
