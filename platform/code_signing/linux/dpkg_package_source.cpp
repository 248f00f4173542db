#include "platform/code_signing/linux/dpkg_package_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>

#include "platform/code_signing/hashing_allowance.h"
#include "platform/code_signing/linux/apt_origins.h"
#include "platform/code_signing/linux/dpkg_status.h"
#include "platform/code_signing/linux/trusted_files.h"

namespace lodestar {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t md5Bytes = 16;

std::string lowered(std::string_view text) {
    std::string out(text);
    // The character passes as unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 127 can have.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Takes exactly 32 lowercase hex digits and turns each pair into a byte: "a3" is 10 * 16 + 3 =
// 163. Uppercase digits are refused. After a false return the digest may be partly written.
bool parseHexDigest(std::string_view hex, std::array<std::uint8_t, md5Bytes>* digest) {
    if (hex.size() != 2 * md5Bytes) return false;
    for (std::size_t i = 0; i < md5Bytes; ++i) {
        unsigned value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = hex[2 * i + j];
            const int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (nibble < 0) return false;
            value = value * 16 + static_cast<unsigned>(nibble);
        }
        (*digest)[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

// Identifies one state of the status file. A file replaced by another of the same size still
// differs by inode or modification time, so comparing stamps shows a change without reading the
// contents.
struct StatusStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    friend bool operator==(const StatusStamp&, const StatusStamp&) = default;
};

std::optional<StatusStamp> stampOf(const fs::path& status) {
    struct stat info {};
    // A missing file gives nullopt, and two of those compare equal: while status stays absent no
    // reload starts, and one does once it appears.
    if (::stat(status.c_str(), &info) != 0) return std::nullopt;
    return StatusStamp{info.st_dev, info.st_ino, info.st_size,
                       static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// The paths merged into /usr on current systems: /bin/ls is /usr/bin/ls.
constexpr std::array<std::string_view, 6> mergedFolders = {"bin/", "sbin/", "lib/", "lib32/", "lib64/", "libx32/"};

}  // namespace

// The database as it is kept between readings: compact and read-only.
// Each file is 28 bytes (its package, its folder, where its name begins in
// one buffer of names, which ends where the next file's begins, and its
// digest); folders are kept once each, in one buffer too; the
// look-ups are by open addressing on the path (4 bytes a slot) and by
// binary search in the files sorted by digest, the first of equal digests
// being the one record named for every copy of those contents.
struct DpkgPackageSource::Index {
    using Package = InstalledPackage;
    struct Entry {
        std::uint32_t package = 0;
        std::uint32_t folder = 0;  // index in folderStarts
        std::uint32_t name = 0;    // offset in names
        std::array<std::uint8_t, md5Bytes> digest{};
    };
    static constexpr std::uint32_t noEntry = UINT32_MAX;

    std::optional<StatusStamp> status;
    std::optional<std::string> problem;
    std::vector<Package> packages;
    // "/usr/bin": each path up to its last "/", back to back, and where
    // each begins (one more: the end).
    std::string folders;
    std::vector<std::uint32_t> folderStarts{0};
    std::string names;  // the last components, back to back, in the files' order
    std::vector<Entry> entries;
    std::vector<std::uint32_t> byPath;    // open addressing on the path's hash; noEntry: free (never full)
    std::vector<std::uint32_t> byDigest;  // entries by digest, then package name, then path

    std::string_view folderOf(const Entry& e) const {
        return std::string_view(folders).substr(folderStarts[e.folder], folderStarts[e.folder + 1] - folderStarts[e.folder]);
    }
    std::string_view nameOf(const Entry& e) const {
        const std::size_t index = static_cast<std::size_t>(&e - entries.data());
        const std::size_t end = index + 1 < entries.size() ? entries[index + 1].name : names.size();
        return std::string_view(names).substr(e.name, end - e.name);
    }
    std::string pathOf(const Entry& e) const {
        std::string path(folderOf(e));
        path += '/';
        path += nameOf(e);
        return path;
    }

    // FNV-1a over the path's bytes, fed in pieces.
    static std::uint64_t hashMore(std::uint64_t hash, std::string_view bytes) {
        for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        return hash;
    }
    static constexpr std::uint64_t hashStart = 0xcbf29ce484222325ULL;
    std::uint64_t hashOf(const Entry& e) const {
        return hashMore(hashMore(hashMore(hashStart, folderOf(e)), "/"), nameOf(e));
    }
    bool isPath(const Entry& e, std::string_view path) const {
        const std::string_view folder = folderOf(e);
        const std::string_view name = nameOf(e);
        return path.size() == folder.size() + 1 + name.size() && path.starts_with(folder) &&
               path[folder.size()] == '/' && path.ends_with(name);
    }

    void buildLookups() {
        // Two thirds full at most: short probes, and a third of the room a
        // power of two would take.
        const std::size_t slots = entries.size() + entries.size() / 2 + 1;
        byPath.assign(slots, noEntry);
        for (std::uint32_t i = 0; i < entries.size(); ++i) {
            const Entry& entry = entries[i];
            std::size_t slot = hashOf(entry) % slots;
            bool listed = false;
            for (; byPath[slot] != noEntry; slot = slot + 1 == slots ? 0 : slot + 1) {
                // A path listed twice keeps its first record. Folders are
                // kept once each, so one path is one folder and one name.
                const Entry& other = entries[byPath[slot]];
                if (other.folder == entry.folder && nameOf(other) == nameOf(entry)) {
                    listed = true;
                    break;
                }
            }
            if (!listed) byPath[slot] = i;
        }
        byDigest.resize(entries.size());
        for (std::uint32_t i = 0; i < entries.size(); ++i) byDigest[i] = i;
        std::sort(byDigest.begin(), byDigest.end(), [this](std::uint32_t a, std::uint32_t b) {
            const Entry& x = entries[a];
            const Entry& y = entries[b];
            if (const int order = std::memcmp(x.digest.data(), y.digest.data(), md5Bytes); order != 0) return order < 0;
            if (x.package != y.package && packages[x.package].name != packages[y.package].name) {
                return packages[x.package].name < packages[y.package].name;
            }
            return pathOf(x) < pathOf(y);
        });
    }

    PackagedFile describe(std::uint32_t entry) const {
        const Entry& e = entries[entry];
        const Package& p = packages[e.package];
        return PackagedFile{p.name, pathOf(e), p.origin, p.platform,
                            std::string(reinterpret_cast<const char*>(e.digest.data()), e.digest.size())};
    }

    // The one record that names every file with these contents: the first
    // by package, then path; none when no file has them.
    std::optional<std::uint32_t> canonical(const std::array<std::uint8_t, md5Bytes>& digest) const {
        const auto first = std::lower_bound(byDigest.begin(), byDigest.end(), digest,
                                            [this](std::uint32_t entry, const std::array<std::uint8_t, md5Bytes>& d) {
                                                return std::memcmp(entries[entry].digest.data(), d.data(), md5Bytes) < 0;
                                            });
        if (first == byDigest.end() || entries[*first].digest != digest) return std::nullopt;
        return *first;
    }

    std::optional<std::uint32_t> exactly(std::string_view path) const {
        if (byPath.empty()) return std::nullopt;
        const std::size_t slots = byPath.size();
        for (std::size_t slot = hashMore(hashStart, path) % slots; byPath[slot] != noEntry;
             slot = slot + 1 == slots ? 0 : slot + 1) {
            if (isPath(entries[byPath[slot]], path)) return byPath[slot];
        }
        return std::nullopt;
    }

    std::optional<std::uint32_t> at(std::string_view path) const {
        if (const auto found = exactly(path)) return found;
        if (path.starts_with("/usr/")) {
            const std::string_view rest = path.substr(5);
            for (const auto folder : mergedFolders) {
                if (rest.starts_with(folder)) {
                    if (const auto found = exactly(path.substr(4))) return found;
                }
            }
        }
        return std::nullopt;
    }
};

namespace {

using Index = DpkgPackageSource::Index;

std::shared_ptr<const Index> load(const DpkgLocations& locations) {
    auto index = std::make_shared<Index>();
    const fs::path statusPath = locations.database / "status";
    index->status = stampOf(statusPath);
    std::string reason;
    const auto refuse = [&] {
        auto refused = std::make_shared<Index>();
        refused->status = index->status;
        refused->problem = "the package database is not used: " + reason;
        return refused;
    };
    if (!trustedFolder(locations.database, &reason) || !trustedFolder(locations.database / "info", &reason)) {
        return refuse();
    }
    const auto status = readTrusted(statusPath, &reason);
    if (!status) return refuse();

    std::string distribution;
    std::string ignored;
    if (const auto release = readTrusted(locations.osRelease, &ignored, true)) {
        forEachLine(*release, [&](std::string_view line) {
            if (line.starts_with("ID=")) {
                std::string_view id = line.substr(3);
                if (id.size() >= 2 && id.front() == '"' && id.back() == '"') id = id.substr(1, id.size() - 2);
                distribution = lowered(id);
            }
        });
    }
    index->packages = readDpkgStatus(*status);
    readAptOrigins(locations.aptLists, index->packages);
    for (auto& package : index->packages) {
        // Part of the system only when the system's own archive vouched for it.
        package.platform = package.platform && !distribution.empty() && lowered(package.origin) == distribution;
    }

    std::unordered_map<std::string, fs::path> lists;  // file name → path
    {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(locations.database / "info", error)) {
            const std::string file = entry.path().filename().string();
            if (file.ends_with(".md5sums")) lists.emplace(file, entry.path());
        }
    }
    // Folders are kept once each; the map that finds them goes with the reading.
    std::unordered_map<std::string, std::uint32_t> folderIds;
    auto lastFolder = folderIds.end();
    std::string path;
    for (std::uint32_t p = 0; p < index->packages.size(); ++p) {
        const auto& package = index->packages[p];
        // A package installed for several architectures names its list
        // name:arch.md5sums.
        auto found = lists.find(package.name + ":" + package.architecture + ".md5sums");
        if (found == lists.end()) found = lists.find(package.name + ".md5sums");
        if (found == lists.end()) continue;  // a package with no files (a metapackage)
        const auto list = readTrusted(found->second, &reason);
        if (!list) return refuse();
        forEachLine(*list, [&](std::string_view line) {
            Index::Entry entry;
            entry.package = p;
            if (line.size() < 2 * md5Bytes + 3 || line.substr(2 * md5Bytes, 2) != "  " ||
                !parseHexDigest(line.substr(0, 2 * md5Bytes), &entry.digest)) {
                return;  // not a record; the rest of the list still counts
            }
            path.clear();
            path.push_back('/');
            path += line.substr(2 * md5Bytes + 2);
            const std::size_t slash = path.rfind('/');
            const std::string_view name = std::string_view(path).substr(slash + 1);
            if (index->names.size() + name.size() > UINT32_MAX || index->folders.size() + slash > UINT32_MAX ||
                index->entries.size() + 1 >= Index::noEntry) {
                return;
            }
            // A list names one folder's files together: the last folder
            // found is asked first.
            const std::string_view folderPath = std::string_view(path).substr(0, slash);
            if (lastFolder == folderIds.end() || lastFolder->first != folderPath) {
                lastFolder = folderIds.find(std::string(folderPath));
                if (lastFolder == folderIds.end()) {
                    index->folders += folderPath;
                    index->folderStarts.push_back(static_cast<std::uint32_t>(index->folders.size()));
                    const auto id = static_cast<std::uint32_t>(index->folderStarts.size() - 2);
                    lastFolder = folderIds.emplace(std::string(folderPath), id).first;
                }
            }
            entry.folder = lastFolder->second;
            entry.name = static_cast<std::uint32_t>(index->names.size());
            index->names += name;
            index->entries.push_back(entry);
        });
    }
    index->entries.shrink_to_fit();
    index->names.shrink_to_fit();
    index->folders.shrink_to_fit();
    index->folderStarts.shrink_to_fit();
    index->buildLookups();
    return index;
}

std::optional<std::array<std::uint8_t, md5Bytes>> md5Of(const ByteSource& contents) {
    const std::uint64_t size = contents.size();
    if (size > maximumTrustedFileBytes || !mayHash(size)) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
    std::vector<std::uint8_t> chunk(1 << 20);
    for (std::uint64_t offset = 0; offset < size;) {
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - offset));
        if (!contents.readAt(offset, std::span(chunk.data(), part)) ||
            EVP_DigestUpdate(context.get(), chunk.data(), part) != 1) {
            return std::nullopt;
        }
        offset += part;
    }
    std::array<std::uint8_t, md5Bytes> digest{};
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &written) != 1 || written != digest.size()) return std::nullopt;
    return digest;
}

}  // namespace

DpkgPackageSource::DpkgPackageSource(DpkgLocations locations, Now now)
    : locations_(std::move(locations)), now_(std::move(now)) {}

// The side thread uses this object's members, so it must end before they are destroyed.
DpkgPackageSource::~DpkgPackageSource() { settle(); }

// Takes the handle under the lock but joins outside it: the thread needs lock_ to publish its
// index, and joining while holding it would deadlock.
void DpkgPackageSource::settle() {
    std::thread reloader;
    {
        std::lock_guard guard(lock_);
        reloader.swap(reloader_);
    }
    if (reloader.joinable()) reloader.join();
}

// The caller holds lock_ and no reading is under way; the thread of the
// last one (done by now) is handed back to be joined outside the lock.
std::thread DpkgPackageSource::readOnTheSideLocked() {
    reloading_ = true;
    std::thread finished;
    finished.swap(reloader_);
    reloader_ = std::thread([this] {
        auto fresh = load(locations_);
        tellProblemOf(fresh);
        {
            std::lock_guard held(lock_);
            index_ = std::move(fresh);
            ++loads_;
            reloading_ = false;
        }
        firstRead_.notify_all();
    });
    return finished;
}

// Lets the first reading begin ahead of the first query. Does nothing when an index exists or a
// reading is under way.
void DpkgPackageSource::startReading() {
    std::thread finished;
    {
        std::lock_guard guard(lock_);
        if (index_ || reloading_) return;
        lastLook_ = now_ ? now_() : std::chrono::steady_clock::now();
        finished = readOnTheSideLocked();
    }
    if (finished.joinable()) finished.join();
}

std::shared_ptr<const DpkgPackageSource::Index> DpkgPackageSource::current() {
    std::thread finished;
    std::shared_ptr<const Index> index;
    {
        std::unique_lock guard(lock_);
        // The first reading under way: wait for it rather than answer from
        // nothing, which would leave a program unidentified for good.
        firstRead_.wait(guard, [this] { return index_ || !reloading_; });
        const auto now = now_ ? now_() : std::chrono::steady_clock::now();
        if (!index_) {
            // The first reading: nothing to answer from meanwhile.
            index_ = load(locations_);
            ++loads_;
            lastLook_ = now;
            index = index_;
            guard.unlock();
            tellProblemOf(index);
            return index;
        }
        if (reloading_ || now - lastLook_ < std::chrono::seconds(1)) return index_;
        lastLook_ = now;
        if (index_->status == stampOf(locations_.database / "status")) return index_;
        finished = readOnTheSideLocked();
        index = index_;
    }
    if (finished.joinable()) finished.join();
    return index;
}

std::optional<PackagedFile> DpkgPackageSource::recordedAt(std::string_view path) {
    const auto index = current();
    const auto entry = index->at(path);
    if (!entry) return std::nullopt;
    return index->describe(index->canonical(index->entries[*entry].digest).value_or(*entry));
}

ContentsMatch DpkgPackageSource::matching(const ByteSource& contents) {
    const auto index = current();
    if (index->entries.empty()) return {true, std::nullopt};
    const auto digest = md5Of(contents);
    if (!digest) return {};
    const auto canonical = index->canonical(*digest);
    if (!canonical) return {true, std::nullopt};
    return {true, index->describe(*canonical)};
}

std::optional<std::string> DpkgPackageSource::problem() { return current()->problem; }

void DpkgPackageSource::reportProblemsTo(ProblemReport report) {
    std::lock_guard guard(lock_);
    report_ = std::move(report);
}

void DpkgPackageSource::tellProblemOf(const std::shared_ptr<const Index>& index) {
    ProblemReport report;
    {
        std::lock_guard guard(lock_);
        // A reading without a problem forgets what was told: the same
        // problem coming back later is told again.
        if (!index->problem) told_.reset();
        if (!index->problem || told_ == index->problem || !report_) return;
        told_ = index->problem;
        report = report_;
    }
    report(*index->problem);
}

std::uint64_t DpkgPackageSource::loads() {
    // Comes before the guard because current() takes lock_ itself. A reading it starts on the side
    // is counted only once it has finished.
    current();
    std::lock_guard guard(lock_);
    return loads_;
}

std::size_t DpkgPackageSource::recordedFiles() { return current()->entries.size(); }

}  // namespace lodestar
