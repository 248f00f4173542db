#include "platform/code_signing/linux/apt_origins.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "platform/code_signing/linux/trusted_files.h"

namespace lodestar {

void readAptOrigins(const std::filesystem::path& lists, std::vector<InstalledPackage>& packages) {
    std::string reason;
    if (!trustedFolder(lists, &reason)) return;
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(lists, error)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());

    std::map<std::string, std::string> releaseOrigins;  // file-name prefix → origin
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        std::string prefix;
        if (name.ends_with("_InRelease")) prefix = name.substr(0, name.size() - std::string_view("InRelease").size());
        else if (name.ends_with("_Release")) prefix = name.substr(0, name.size() - std::string_view("Release").size());
        else continue;
        const auto text = readTrusted(file, &reason);
        if (!text) continue;
        forEachLine(*text, [&](std::string_view line) {
            if (const auto v = fieldValue(line, "Origin"); v && !releaseOrigins.contains(prefix)) {
                releaseOrigins.emplace(prefix, std::string(*v));
            }
        });
    }

    std::unordered_map<std::string_view, std::vector<std::uint32_t>> installed;
    for (std::uint32_t i = 0; i < packages.size(); ++i) installed[packages[i].name].push_back(i);
    std::vector<bool> settled(packages.size(), false);
    // The archive that carries the package under another version: where the
    // installed one came from, in all likelihood, once the archive moved on.
    std::vector<const std::string*> byName(packages.size(), nullptr);
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        const bool compressed = name.ends_with("_Packages.lz4");
        if (!compressed && !name.ends_with("_Packages")) continue;
        const std::string* origin = nullptr;
        std::size_t longest = 0;
        for (const auto& [prefix, value] : releaseOrigins) {
            if (name.starts_with(prefix) && prefix.size() > longest) {
                origin = &value;
                longest = prefix.size();
            }
        }
        if (origin == nullptr) continue;
        std::string package;
        forEachLineOfFile(file, compressed, [&](std::string_view line) {
            if (line.empty()) {
                package = {};
            } else if (const auto v = fieldValue(line, "Package")) {
                package.assign(*v);
            } else if (const auto version = fieldValue(line, "Version"); version && !package.empty()) {
                const auto found = installed.find(package);
                if (found == installed.end()) return;
                for (const std::uint32_t i : found->second) {
                    if (settled[i]) continue;
                    if (packages[i].version == *version) {
                        packages[i].origin = *origin;
                        settled[i] = true;
                    } else if (!byName[i]) {
                        byName[i] = origin;
                    }
                }
            }
        });
    }
    for (std::size_t i = 0; i < packages.size(); ++i) {
        if (!settled[i] && byName[i] != nullptr) packages[i].origin = *byName[i];
    }
}

}  // namespace lodestar
