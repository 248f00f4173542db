#include "platform/code_signing/linux/trusted_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <lz4frame.h>

namespace lodestar {

namespace {

bool trustedMetadata(const struct stat& info) {
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::string> readTrusted(const std::filesystem::path& path, std::string* reason, bool followLink) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        *reason = path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> contents;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *reason = path.string() + ": not a regular file";
    } else if (!trustedMetadata(info)) {
        *reason = path.string() + " is not owned by root or is writable by others";
    } else if (static_cast<std::uint64_t>(info.st_size) > maximumTrustedFileBytes) {
        *reason = path.string() + " is too large";
    } else {
        std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
        contents = std::move(bytes);
    }
    ::close(fd);
    return contents;
}

bool trustedFolder(const std::filesystem::path& path, std::string* reason) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *reason = path.string() + ": not a folder";
        return false;
    }
    if (!trustedMetadata(info)) {
        *reason = path.string() + " is not owned by root or is writable by others";
        return false;
    }
    return true;
}

bool forEachLineOfFile(const std::filesystem::path& path, bool lz4, const std::function<void(std::string_view)>& line) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !trustedMetadata(info)) {
        ::close(fd);
        return false;
    }
    LZ4F_dctx* context = nullptr;
    if (lz4 && LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
        ::close(fd);
        return false;
    }
    std::vector<char> input(1 << 20);
    std::vector<char> output(1 << 20);
    std::string partial;  // a line not yet ended
    std::size_t total = 0;
    bool ok = true;
    std::size_t frameResult = 1;
    const auto take = [&](const char* data, std::size_t size) {
        total += size;
        std::string_view text(data, size);
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            if (end == std::string_view::npos) {
                partial.append(text);
                return;
            }
            if (partial.empty()) {
                line(text.substr(0, end));
            } else {
                partial.append(text.substr(0, end));
                line(std::string_view(partial));
                partial.clear();
            }
            text.remove_prefix(end + 1);
        }
    };
    for (;;) {
        const ssize_t n = ::read(fd, input.data(), input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!lz4) {
            take(input.data(), static_cast<std::size_t>(n));
        } else {
            std::string_view compressed(input.data(), static_cast<std::size_t>(n));
            while (!compressed.empty()) {
                std::size_t produced = output.size();
                std::size_t consumed = compressed.size();
                frameResult = LZ4F_decompress(context, output.data(), &produced, compressed.data(), &consumed, nullptr);
                if (LZ4F_isError(frameResult)) {
                    ok = false;
                    break;
                }
                take(output.data(), produced);
                compressed.remove_prefix(consumed);
            }
            // What the frame still holds for this input.
            while (ok && frameResult != 0) {
                std::size_t produced = output.size();
                std::size_t consumed = 0;
                frameResult = LZ4F_decompress(context, output.data(), &produced, nullptr, &consumed, nullptr);
                if (LZ4F_isError(frameResult)) ok = false;
                if (produced == 0) break;
                take(output.data(), produced);
            }
        }
        if (!ok || total > maximumTrustedFileBytes) {
            ok = false;
            break;
        }
    }
    if (!partial.empty()) line(std::string_view(partial));
    if (context != nullptr) LZ4F_freeDecompressionContext(context);
    ::close(fd);
    return ok && (!lz4 || frameResult == 0);
}

std::optional<std::string_view> fieldValue(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') {
        return std::nullopt;
    }
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
    return value;
}

}  // namespace lodestar
