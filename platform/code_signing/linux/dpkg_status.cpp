#include "platform/code_signing/linux/dpkg_status.h"

#include "platform/code_signing/linux/trusted_files.h"

namespace lodestar {

std::vector<InstalledPackage> readDpkgStatus(std::string_view text) {
    std::vector<InstalledPackage> packages;
    InstalledPackage current;
    std::string_view status;
    std::string_view priority;
    bool essential = false;
    const auto finish = [&] {
        if (!current.name.empty() && status.ends_with(" installed")) {
            current.platform = essential || priority == "required" || priority == "important";
            packages.push_back(std::move(current));
        }
        current = {};
        status = priority = {};
        essential = false;
    };
    forEachLine(text, [&](std::string_view line) {
        if (line.empty()) return finish();
        if (const auto v = fieldValue(line, "Package")) {
            current.name = std::string(*v);
        } else if (const auto v = fieldValue(line, "Status")) {
            status = *v;
        } else if (const auto v = fieldValue(line, "Version")) {
            current.version = std::string(*v);
        } else if (const auto v = fieldValue(line, "Architecture")) {
            current.architecture = std::string(*v);
        } else if (const auto v = fieldValue(line, "Priority")) {
            priority = *v;
        } else if (const auto v = fieldValue(line, "Essential")) {
            essential = *v == "yes";
        }
    });
    finish();
    return packages;
}

}  // namespace lodestar
