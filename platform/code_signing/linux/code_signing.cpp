// This machine's code signing: signatures appended to executables (see
// platform/code_signing/code_signature.h for the rules), the files of
// installed packages (platform/code_signing/package_source.h), processes
// found through /proc.

#include "platform/code_signing/code_signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/code_signing/acting_program.h"
#include "platform/code_signing/code_signature.h"
#include "platform/code_signing/code_signing_objects.h"
#include "platform/code_signing/linux/dpkg_package_source.h"
#include "platform/code_signing/linux/file_identity.h"
#include "platform/code_signing/linux/guest_cache.h"
#include "platform/code_signing/linux/trust_anchors_watch.h"
#include "platform/code_signing/requirement.h"
#include "platform/code_signing/verification_cache.h"
#include "platform/system/linux/process_info_internal.h"

namespace lodestar {

namespace {

class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

// Reads through an open descriptor with pread, so handles can be shared
// across threads and the file is the one opened, whatever its path now names.
class DescriptorByteSource final : public ByteSource {
public:
    explicit DescriptorByteSource(int descriptor) : descriptor_(descriptor) {}

    std::uint64_t size() const override {
        struct stat info {};
        if (::fstat(descriptor_, &info) != 0 || info.st_size < 0) return 0;
        return static_cast<std::uint64_t>(info.st_size);
    }

    bool readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t count =
                ::pread(descriptor_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return false;
            done += static_cast<std::size_t>(count);
        }
        return true;
    }

private:
    int descriptor_;
};

class LinuxStaticCode final : public SecStaticCode {
public:
    // opened: the descriptor's fstat. named: for a program file the kernel
    // named when a process acted, its identity when it bore the kernel's
    // change time: what that process ran, whatever the file holds later.
    LinuxStaticCode(std::string path, std::unique_ptr<Descriptor> file, const struct stat& opened,
                    std::optional<FileIdentity> named = std::nullopt)
        : path_(std::move(path)),
          file_(std::move(file)),
          device_(opened.st_dev),
          inode_(opened.st_ino),
          named_(std::move(named)) {}
    const std::string& path() const { return path_; }
    const std::optional<FileIdentity>& namedIdentity() const { return named_; }
    DescriptorByteSource source() const { return DescriptorByteSource(file_->get()); }
    int descriptor() const { return file_->get(); }
    // Whether a stat describes this very file (an open file keeps its inode).
    bool isFile(const struct stat& info) const { return info.st_dev == device_ && info.st_ino == inode_; }

private:
    std::string path_;
    std::unique_ptr<Descriptor> file_;
    dev_t device_;
    ino_t inode_;
    std::optional<FileIdentity> named_;
};

class LinuxCode final : public SecCode {
public:
    LinuxCode(std::shared_ptr<const linux_proc::ProcessDirectory> process, std::shared_ptr<const LinuxStaticCode> code)
        : process_(std::move(process)), staticCode_(std::move(code)) {}
    // The guest's /proc directory, opened while its pid had the token's pid
    // version; absent for this program itself, which cannot have gone away.
    const std::shared_ptr<const linux_proc::ProcessDirectory>& process() const { return process_; }
    const std::shared_ptr<const LinuxStaticCode>& staticCode() const { return staticCode_; }

private:
    std::shared_ptr<const linux_proc::ProcessDirectory> process_;
    std::shared_ptr<const LinuxStaticCode> staticCode_;
};

OSStatus openFailure(int error) {
    return error == ENOENT || error == ENOTDIR || error == ESRCH ? errSecCSNoSuchCode : errSecCSInternalError;
}

std::optional<std::string> readLink(int directory, const char* name) {
    // PATH_MAX-sized; longer targets are truncated by the kernel, which we
    // detect and refuse rather than report a wrong path.
    std::string buffer(4096, '\0');
    const ssize_t length = ::readlinkat(directory, name, buffer.data(), buffer.size());
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}


std::optional<FileIdentity> fileIdentity(int descriptor) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) return std::nullopt;
    return identityOf(info);
}

bool settled(const FileIdentity& file);

// The identity to remember outcomes under, when the file has settled.
// current: the file's identity already taken by the caller just now.
std::optional<FileIdentity> cacheKey(int descriptor, std::optional<FileIdentity> current = std::nullopt) {
    if (!current) current = fileIdentity(descriptor);
    if (!current || !settled(*current)) return std::nullopt;
    return current;
}

// Outcomes for a file changed in the last moments are not remembered: the
// kernel stamps changes with a coarse clock, so a second same-size write
// within one tick would keep the key of the content that was verified.
constexpr std::int64_t settleNanoseconds = 2'000'000'000;

bool settled(const FileIdentity& file) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    const std::int64_t changedNs = file.changedSeconds * 1'000'000'000 + file.changedNanoseconds;
    const std::int64_t modifiedNs = file.modifiedSeconds * 1'000'000'000 + file.modifiedNanoseconds;
    return nowNs - std::max(changedNs, modifiedNs) >= settleNanoseconds;
}

std::uint64_t monotonicNanoseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// Only regular files hold code; info receives the file's fstat.
OSStatus checkRegularFile(int descriptor, struct stat* info) {
    if (::fstat(descriptor, info) != 0) return errSecCSInternalError;
    return S_ISREG(info->st_mode) ? errSecSuccess : errSecCSNoSuchCode;
}

// The executable the process runs now, as seen through its /proc directory;
// absent once that process has exited (the directory then answers nothing).
std::optional<struct stat> runningExecutable(const linux_proc::ProcessDirectory& process) {
    struct stat info {};
    if (::fstatat(process.descriptor(), "exe", &info, 0) != 0) return std::nullopt;
    return info;
}

// Copies of packaged programs are found by hashing them; signing
// information (asked on the delivery path of exec records) does that only
// for files up to this size, about 25 ms of hashing once per file, so a
// large unknown program never holds up whoever asked. Validity checks hash
// any size the source allows.
constexpr std::uint64_t packageLookupByContentsBytes = 16ull << 20;

class LinuxCodeSigning final : public CodeSigning {
public:
    explicit LinuxCodeSigning(std::shared_ptr<PackageSource> packages) : packages_(std::move(packages)) {}

    OSStatus SecCodeCopySelf(SecCSFlags /*flags*/, SecCodeRef* self) override {
        if (self == nullptr) return errSecCSInternalError;
        auto file = std::make_unique<Descriptor>(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        if (file->get() < 0) return openFailure(errno);
        auto path = readLink(AT_FDCWD, "/proc/self/exe");
        if (!path) return errSecCSInternalError;
        struct stat info {};
        if (::fstat(file->get(), &info) != 0) return errSecCSInternalError;
        auto code = std::make_shared<const LinuxStaticCode>(std::move(*path), std::move(file), info);
        *self = std::make_shared<const LinuxCode>(nullptr, std::move(code));
        return errSecSuccess;
    }

    OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& /*host*/, const SecGuestAttributes& attributes,
                                            SecCSFlags /*flags*/, SecCodeRef* guest) override {
        if (guest == nullptr) return errSecCSInternalError;
        const std::int32_t pid = audit_token_to_pid(attributes.auditToken);
        const std::uint32_t version = audit_token_to_pidversion(attributes.auditToken);
        const GuestKey key{pid, version};
        if (const ActingProgram* acting = ActingProgramScope::find(pid, version)) {
            return guestAsItActed(key, *acting, guest);
        }
        // A process seen before: its directory still answers only if it is
        // that same process (the pid version was checked when it was opened),
        // and it must still run the same, unchanged file, or an exec since
        // would keep the identity of the program it replaced.
        if (auto cached = guests_.find(key)) {
            const auto running = runningExecutable(*cached->process);
            auto code = std::dynamic_pointer_cast<const LinuxStaticCode>(cached->staticCode);
            if (running && code && identityOf(*running) == cached->executable) {
                *guest = std::make_shared<const LinuxCode>(std::move(cached->process), std::move(code));
                return errSecSuccess;
            }
            guests_.forget(key, *cached);
        }

        // Everything is read through one /proc/<pid> directory, and the pid
        // version is compared before and after the executable is opened: a
        // reused pid must never pass for the peer.
        auto opened = linux_proc::ProcessDirectory::open(pid);
        if (!opened || opened->pidVersion() != version) return errSecCSNoSuchCode;
        auto directory = std::make_shared<const linux_proc::ProcessDirectory>(std::move(*opened));
        auto file = std::make_unique<Descriptor>(::openat(directory->descriptor(), "exe", O_RDONLY | O_CLOEXEC));
        if (file->get() < 0) return openFailure(errno);
        // The path of the file opened, not of /proc/<pid>/exe read again: an
        // exec in between would pair one program's path with another's bytes.
        auto path = readLink(AT_FDCWD, ("/proc/self/fd/" + std::to_string(file->get())).c_str());
        if (directory->pidVersion() != version) return errSecCSNoSuchCode;
        if (!path) return errSecCSNoSuchCode;
        struct stat info {};
        if (const OSStatus status = checkRegularFile(file->get(), &info); status != errSecSuccess) return status;
        auto code = std::make_shared<const LinuxStaticCode>(std::move(*path), std::move(file), info);
        guests_.store(key, CachedGuest{directory, identityOf(info), code});
        *guest = std::make_shared<const LinuxCode>(std::move(directory), std::move(code));
        return errSecSuccess;
    }

    OSStatus SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags /*flags*/, SecStaticCodeRef* staticCode) override {
        const auto* running = dynamic_cast<const LinuxCode*>(code.get());
        if (running == nullptr || staticCode == nullptr) return errSecCSInternalError;
        *staticCode = running->staticCode();
        return errSecSuccess;
    }

    OSStatus SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags /*flags*/,
                                         SecStaticCodeRef* staticCode) override {
        if (staticCode == nullptr) return errSecCSInternalError;
        auto file = std::make_unique<Descriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file->get() < 0) return openFailure(errno);
        struct stat info {};
        if (const OSStatus status = checkRegularFile(file->get(), &info); status != errSecSuccess) return status;
        std::error_code error;
        auto absolute = std::filesystem::absolute(path, error);
        *staticCode = std::make_shared<const LinuxStaticCode>(error ? path : absolute.lexically_normal().string(),
                                                              std::move(file), info);
        return errSecSuccess;
    }

    OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags,
                                           SecSigningInformation* information) override {
        const auto* file = dynamic_cast<const LinuxStaticCode*>(code.get());
        if (file == nullptr || information == nullptr) return errSecCSInternalError;
        // Code the kernel named is looked up under that name first: what was
        // remembered of those bytes holds for them, with no fstat.
        std::optional<FileIdentity> identity;
        std::optional<SigningFacts> facts;
        if (const auto& named = file->namedIdentity()) {
            facts = cache_.facts(*named);
            if (facts) identity = named;
        }
        if (!facts) identity = cacheKey(file->descriptor());
        if (identity && !facts) facts = cache_.facts(*identity);
        if (!facts) {
            const auto source = file->source();
            // Information describes the signature; it does not vouch for the
            // content, so the file is not hashed here.
            const SignatureReport report = examineSignature(source, false);
            if (report.status == LocatedSignature::Status::malformed) return errSecCSBadObjectFormat;
            if (report.status == LocatedSignature::Status::readError) return errSecCSInternalError;
            facts.emplace();
            if (report.directory) {
                facts->identifier = report.directory->identifier;
                facts->cdhash = report.cdhash;
                facts->teamIdentifier = reportedTeamIdentifier(report);
            } else if (packages_) {
                // Unsigned: what the package database records at this path
                // (a claim, as a signature's statements are, until validity
                // checks the contents), else the package whose file this is a
                // copy of.
                auto packaged = packages_->recordedAt(file->path());
                if (!packaged && source.size() <= packageLookupByContentsBytes) {
                    packaged = packageMatch(*file, identity);
                }
                if (packaged) *facts = packagedFacts(*packaged);
            }
            // What the database says changes with the database (and the
            // path look-up costs less than the cache), so only a
            // signature's statements are remembered.
            if (identity && report.directory) cache_.storeFacts(*identity, *facts);
        }
        SecSigningInformation result;
        result.mainExecutable = file->path();
        result.identifier = facts->identifier;
        result.cdhash = facts->cdhash;
        result.platformBinary = facts->platformBinary;
        if ((flags & kSecCSSigningInformation) != 0) result.teamIdentifier = facts->teamIdentifier;
        *information = std::move(result);
        return errSecSuccess;
    }

    OSStatus SecCodeCheckValidity(const SecCodeRef& code, SecCSFlags /*flags*/,
                                  const SecRequirementRef& requirement) override {
        const auto* running = dynamic_cast<const LinuxCode*>(code.get());
        if (running == nullptr) return errSecCSInternalError;
        std::optional<FileIdentity> current;
        if (running->process()) {
            // A guest that has exited (and whose pid may be someone else's
            // now) no longer has valid code: its directory no longer answers.
            const auto executable = runningExecutable(*running->process());
            if (!executable) return errSecCSNoSuchCode;
            // Still running the file looked up: that stat is the file's identity now.
            if (running->staticCode()->isFile(*executable)) current = identityOf(*executable);
        }
        return checkStaticValidity(*running->staticCode(), requirement, current);
    }

    OSStatus SecStaticCodeCheckValidity(const SecStaticCodeRef& code, SecCSFlags /*flags*/,
                                        const SecRequirementRef& requirement) override {
        const auto* file = dynamic_cast<const LinuxStaticCode*>(code.get());
        if (file == nullptr) return errSecCSInternalError;
        return checkStaticValidity(*file, requirement, std::nullopt);
    }

private:
    // The code a process ran when it acted, whatever it runs now or whether
    // it still runs: the file it ran (the same inode), as its bytes verified
    // while it bore the kernel's change time, else as they verify now;
    // touching its metadata does not make it another program. The code
    // has no process, so its validity is the file's own. A file reached once
    // is kept open under the kernel's name for it, so renaming its folder or
    // replacing its path later does not shed its identity. A look-up that
    // cannot reach the file says so to the scope, so that nothing decided
    // without the code is taken as that program's.
    OSStatus guestAsItActed(const GuestKey& key, const ActingProgram& acting, SecCodeRef* guest) {
        const OSStatus status = reachActingProgram(key, acting, guest);
        if (status != errSecSuccess) ActingProgramScope::noteUnreachable(key.pid, key.pidVersion);
        return status;
    }

    OSStatus reachActingProgram(const GuestKey& key, const ActingProgram& acting, SecCodeRef* guest) {
        // The process's own executable is named by its inode alone: some
        // file systems report another device number to stat than the one
        // the kernel recorded.
        const auto sameInode = [&acting](const struct stat& info) {
            return static_cast<std::uint64_t>(info.st_ino) == acting.inode;
        };
        const auto sameFile = [&acting, &sameInode](const struct stat& info) {
            return static_cast<std::uint64_t>(info.st_dev) == acting.device && sameInode(info);
        };
        // Another process's executable must be the very file: same inode and
        // the change time the kernel named (a device number may differ, see above).
        const auto sameStamp = [&acting, &sameInode](const struct stat& info) {
            return sameInode(info) && info.st_ctim.tv_sec == acting.changeSeconds &&
                   info.st_ctim.tv_nsec == acting.changeNanoseconds;
        };
        const ProgramFileKey fileKey{acting.device, acting.inode, acting.changeSeconds, acting.changeNanoseconds};
        // A file reached before while it bore the kernel's change time is
        // the code the kernel named: answered with no system call (the
        // kept descriptor holds that very inode).
        if (auto named = keptProgramFile(fileKey); named && named->namedIdentity()) {
            *guest = std::make_shared<const LinuxCode>(nullptr, std::move(named));
            return errSecSuccess;
        }
        const auto answer = [&](std::shared_ptr<const LinuxStaticCode> code) {
            code = namedWhenStamped(acting, std::move(code));
            keepProgramFile(fileKey, code);
            *guest = std::make_shared<const LinuxCode>(nullptr, std::move(code));
            return errSecSuccess;
        };
        if (auto cached = guests_.find(key)) {
            auto code = std::dynamic_pointer_cast<const LinuxStaticCode>(cached->staticCode);
            struct stat info {};
            if (code && ::fstat(code->descriptor(), &info) == 0 && sameInode(info)) return answer(std::move(code));
        }
        // A process (the one that acted, else one the kernel says runs the
        // same file) that still runs that file: the way that needs no path.
        const auto throughProcess = [&](std::int32_t pid, std::optional<std::uint32_t> version,
                                        const auto& matches) -> std::shared_ptr<const LinuxStaticCode> {
            auto opened = linux_proc::ProcessDirectory::open(pid);
            if (!opened || (version && opened->pidVersion() != *version)) return nullptr;
            auto directory = std::make_shared<const linux_proc::ProcessDirectory>(std::move(*opened));
            auto file = std::make_unique<Descriptor>(::openat(directory->descriptor(), "exe", O_RDONLY | O_CLOEXEC));
            struct stat info {};
            if (file->get() < 0 || ::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode) || !matches(info)) {
                return nullptr;
            }
            if (version && directory->pidVersion() != *version) return nullptr;
            auto path = readLink(AT_FDCWD, ("/proc/self/fd/" + std::to_string(file->get())).c_str());
            if (!path) return nullptr;
            auto code = std::make_shared<const LinuxStaticCode>(std::move(*path), std::move(file), info);
            // Remembered as any look-up of the running process is, so the
            // process's next flow finds it at once.
            if (version) guests_.store(GuestKey{pid, *version}, CachedGuest{directory, identityOf(info), code});
            return code;
        };
        if (auto code = throughProcess(key.pid, key.pidVersion, sameInode)) return answer(std::move(code));
        if (auto kept = keptProgramFile(fileKey)) {
            struct stat info {};
            if (::fstat(kept->descriptor(), &info) == 0 && sameInode(info)) return answer(std::move(kept));
        }
        // Gone, or running another program: the file where it was. Whatever
        // the path leads to now counts only if it is that very file.
        if (!acting.path.empty() && acting.path.front() == '/') {
            // Looked at before it is opened for reading, so a device or a pipe
            // put at the path is never opened.
            const Descriptor located(::open(acting.path.c_str(), O_PATH | O_CLOEXEC));
            struct stat info {};
            if (located.get() >= 0 && ::fstat(located.get(), &info) == 0 && S_ISREG(info.st_mode) && sameFile(info)) {
                auto file = std::make_unique<Descriptor>(
                    ::open(("/proc/self/fd/" + std::to_string(located.get())).c_str(), O_RDONLY | O_CLOEXEC));
                if (file->get() < 0) return openFailure(errno);
                return answer(std::make_shared<const LinuxStaticCode>(acting.path, std::move(file), info));
            }
        }
        // Its path leads elsewhere (a renamed folder): another process the
        // kernel says runs the very file, a parent of a short-lived actor say.
        if (const ProgramRunners* runners = ActingProgramScope::runnersOf(key.pid, key.pidVersion)) {
            for (const std::int32_t pid : runners->processesRunning(acting)) {
                if (pid == key.pid) continue;
                if (auto code = throughProcess(pid, std::nullopt, sameStamp)) return answer(std::move(code));
            }
        }
        return errSecCSNoSuchCode;
    }

    // The kernel's name for a program file: device, inode and change time.
    struct ProgramFileKey {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t changeSeconds = 0;
        std::int64_t changeNanoseconds = 0;
        friend auto operator<=>(const ProgramFileKey&, const ProgramFileKey&) = default;
    };
    // Program files kept open; the oldest is closed first. Bounded, since each
    // holds a descriptor (and a deleted file's blocks).
    static constexpr std::size_t keptProgramFileLimit = 256;

    // The code with the identity it has now when that still bears the
    // kernel's change time for the file (nothing was written to it since the
    // process acted); the code as it is otherwise. One fstat and one dup,
    // once per program file.
    static std::shared_ptr<const LinuxStaticCode> namedWhenStamped(const ActingProgram& acting,
                                                                   std::shared_ptr<const LinuxStaticCode> code) {
        if (code->namedIdentity()) return code;
        struct stat info {};
        if (::fstat(code->descriptor(), &info) != 0 || static_cast<std::uint64_t>(info.st_ino) != acting.inode ||
            info.st_ctim.tv_sec != acting.changeSeconds || info.st_ctim.tv_nsec != acting.changeNanoseconds) {
            return code;
        }
        auto copy = std::make_unique<Descriptor>(::fcntl(code->descriptor(), F_DUPFD_CLOEXEC, 0));
        if (copy->get() < 0) return code;
        return std::make_shared<const LinuxStaticCode>(code->path(), std::move(copy), info, identityOf(info));
    }

    void keepProgramFile(const ProgramFileKey& key, const std::shared_ptr<const LinuxStaticCode>& code) {
        std::lock_guard guard(keptLock_);
        if (const auto found = kept_.find(key); found != kept_.end()) {
            // A named copy takes the place of one that was not.
            if (code->namedIdentity() && !found->second->namedIdentity()) found->second = code;
            return;
        }
        if (kept_.size() >= keptProgramFileLimit && !keptOrder_.empty()) {
            kept_.erase(keptOrder_.front());
            keptOrder_.pop_front();
        }
        kept_.emplace(key, code);
        keptOrder_.push_back(key);
    }

    std::shared_ptr<const LinuxStaticCode> keptProgramFile(const ProgramFileKey& key) const {
        std::lock_guard guard(keptLock_);
        const auto found = kept_.find(key);
        return found == kept_.end() ? nullptr : found->second;
    }

    // current: the file's identity taken just now, if the caller has it.
    OSStatus checkStaticValidity(const LinuxStaticCode& code, const SecRequirementRef& requirement,
                                 std::optional<FileIdentity> current) {
        const LinuxStaticCode* file = &code;
        const auto source = file->source();
        // A named file whose bytes' validity is remembered needs no fstat;
        // anything to work out is worked out under the identity it has now.
        const auto& named = file->namedIdentity();
        const std::optional<FileIdentity> identity =
            named && cache_.validity(*named) ? named : cacheKey(file->descriptor(), current);
        // Only signed files have their validity remembered here, so a
        // remembered one needs no second look at the trailer.
        if (packages_ && !(identity && cache_.validity(*identity))) {
            const auto located = locateSignature(source);
            if (located.status == LocatedSignature::Status::unsigned_) {
                return checkPackagedValidity(*file, identity, requirement);
            }
        }
        if (!identity) return checkSignature(source, requirement.get());

        // The file's content is hashed once per identity; an unchanged file
        // keeps its outcome, a changed one has a new identity.
        std::optional<SignatureReport> report;
        std::optional<OSStatus> validity = cache_.validity(*identity);
        if (!validity) {
            report = examineSignature(source, false);
            // Code that cannot satisfy the requirement is refused before its
            // content is hashed (a stranger's large file costs nothing);
            // nothing is remembered, since the content was not looked at.
            if (report->validity == errSecSuccess && requirement != nullptr) {
                if (const OSStatus status = checkRequirement(*report, *requirement); status != errSecSuccess) {
                    return status;
                }
            }
            validity = report->validity == errSecSuccess ? checkContentHash(source, *report) : report->validity;
            // A read error says nothing about the file.
            if (*validity != errSecCSInternalError) cache_.storeValidity(*identity, *validity);
        }
        if (*validity != errSecSuccess || requirement == nullptr) return *validity;

        std::string canonical;
        const std::optional<FileIdentity> anchors = trustAnchorsIdentity();
        const std::uint64_t now = monotonicNanoseconds();
        const bool remember =
            anchors && SecRequirementCopyData(requirement, kSecCSDefaultFlags, &canonical) == errSecSuccess;
        if (remember) {
            if (const auto known = cache_.requirementOutcome(*identity, canonical, *anchors, now)) return *known;
        }
        // The content hash already held; the requirement needs the signer only.
        if (!report) report = examineSignature(source, false);
        if (report->validity != errSecSuccess) return report->validity;
        const OSStatus status = checkRequirement(*report, *requirement);
        if (remember && status != errSecCSInternalError) {
            cache_.storeRequirementOutcome(*identity, std::move(canonical), *anchors, now, status);
        }
        return status;
    }

    static SigningFacts packagedFacts(const PackagedFile& file) {
        SigningFacts facts;
        facts.identifier = packagedIdentifier(file);
        facts.teamIdentifier = packagedTeamIdentifier(file.origin);
        facts.cdhash = packagedCdhash(file);
        facts.platformBinary = file.platformBinary;
        return facts;
    }

    // Which package's file the contents are, remembered per file identity
    // and database generation, so a program is hashed once.
    std::optional<PackagedFile> packageMatch(const LinuxStaticCode& file, const std::optional<FileIdentity>& identity) {
        const std::uint64_t generation = packages_->generation();
        if (identity) {
            if (auto known = cache_.packageMatch(*identity, generation)) return std::move(known->file);
        }
        const auto source = file.source();
        auto match = packages_->matching(source);
        // Nothing is remembered for a file that could not be read whole, or
        // was not hashed because the caller's allowance was spent.
        if (identity && match.hashed) cache_.storePackageMatch(*identity, PackageMatch{generation, match.file});
        return std::move(match.file);
    }

    // Unsigned code is valid exactly when it is an installed package's file;
    // a requirement then holds when it names that program, and its team
    // (anchor apple generic) or the system as its source (anchor apple,
    // for the operating system's own files).
    OSStatus checkPackagedValidity(const LinuxStaticCode& file, const std::optional<FileIdentity>& identity,
                                   const SecRequirementRef& requirement) {
        const auto packaged = packageMatch(file, identity);
        if (!packaged) return errSecCSUnsigned;
        if (!requirement) return errSecSuccess;
        const SigningFacts facts = packagedFacts(*packaged);
        if (facts.identifier != requirement->identifier()) return errSecCSReqFailed;
        switch (requirement->anchor()) {
            case SecRequirement::Anchor::vendorIssued:
                return facts.teamIdentifier == requirement->leafOrganizationalUnit() ? errSecSuccess
                                                                                     : errSecCSReqFailed;
            case SecRequirement::Anchor::platform:
                return packaged->platformBinary ? errSecSuccess : errSecCSReqFailed;
        }
        return errSecCSReqFailed;
    }

    const std::shared_ptr<PackageSource> packages_;
    VerificationCache cache_;
    GuestCache guests_;
    mutable std::mutex keptLock_;
    std::map<ProgramFileKey, std::shared_ptr<const LinuxStaticCode>> kept_;  // guarded by keptLock_
    std::deque<ProgramFileKey> keptOrder_;                                   // guarded by keptLock_
};

}  // namespace

std::shared_ptr<CodeSigning> makeCodeSigning(std::shared_ptr<PackageSource> packages) {
    return std::make_shared<LinuxCodeSigning>(std::move(packages));
}

namespace {

// This machine's package database, shared by every caller of
// systemCodeSigning(); none when LODESTAR_PACKAGE_TRUST=0.
const std::shared_ptr<DpkgPackageSource>& systemPackages() {
    static const std::shared_ptr<DpkgPackageSource> packages = []() -> std::shared_ptr<DpkgPackageSource> {
        const char* trust = std::getenv(std::string(packageTrustVariable).c_str());
        if (trust != nullptr && std::string_view(trust) == "0") return nullptr;
        return std::make_shared<DpkgPackageSource>();
    }();
    return packages;
}

}  // namespace

void startReadingSystemPackages(std::shared_ptr<LogSink> log, std::string subsystem) {
    const auto& packages = systemPackages();
    if (!packages) return;
    packages->reportProblemsTo([logger = Logger(std::move(subsystem), "startup", std::move(log))](
                                   const std::string& problem) mutable {
        if (logger.isEnabled(LogLevel::error)) logger.error("Installed packages are not signed code here: " + problem);
    });
    packages->startReading();
}

std::shared_ptr<CodeSigning> systemCodeSigning() {
    // One instance serves every caller and shares one verification cache.
    static const std::shared_ptr<CodeSigning> instance = makeCodeSigning(systemPackages());
    return instance;
}

}  // namespace lodestar
