// Changes to Linux's startup locations, seen through this kernel's event
// sources. Needs root. The whole program runs in a mount namespace of its
// own (see main) with a copy of /etc and an empty /home in memory, so no
// test writes the host's /etc or homes.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/endpoint_sensor.h"
#include "platform/dispatch/simulated/manual_main_queue.h"
#include "platform/endpoint_security/linux/linux_endpoint_security.h"
#include "tests/support/child_process.h"
#include "tests/support/own_mount_namespace.h"
#include "tests/support/temporary_directory.h"

namespace lodestar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ObservationEvent::Kind;

constexpr uid_t alice = 61001;
constexpr uid_t bob = 61002;
const fs::path aliceHome = "/home/lodestar-alice";
const fs::path bobHome = "/home/lodestar-bob";
const fs::path skeleton = "/etc/lodestar-skel";

// Set by main once the program has a mount namespace of its own.
bool inMountNamespaceOfItsOwn = false;

std::string output(const testing::ChildResult& result) { return result.standardOutput + result.standardError; }

// The in-memory copies over /etc and /home, made once for the program.
class StartupLocationsInMemory {
public:
    // Empty when they are in place; else why not.
    static const std::string& problem() {
        static const std::string reason = make();
        return reason;
    }

private:
    static std::string make() {
        if (::geteuid() != 0) return "needs root";
        if (!inMountNamespaceOfItsOwn) return "not in a mount namespace of its own";
        static testing::TemporaryDirectory scratch;
        const fs::path copy = scratch.path() / "memory";
        fs::create_directories(copy);
        if (::mount("lodestar-test", copy.c_str(), "tmpfs", 0, "mode=0755") != 0) return "cannot mount a tmpfs";
        const auto copied = testing::runToCompletion("/bin/cp", {"-a", "/etc", (copy / "etc").string()}, {},
                                                     scratch.path().string());
        if (copied.exitStatus != 0) return "cannot copy /etc: " + output(copied);
        // Only the copy's bind stays: names under the tmpfs's own mount
        // would name its files by that mount instead.
        if (::mount((copy / "etc").c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0 ||
            ::umount2(copy.c_str(), MNT_DETACH) != 0 ||
            ::mount("lodestar-test", "/home", "tmpfs", 0, "mode=0755") != 0) {
            return "cannot put the copies in place";
        }
        // Two accounts with homes, and the folders the tests use as a host
        // has them (the autostart folder comes later, in a test).
        {
            std::ofstream passwd("/etc/passwd", std::ios::app);
            passwd << "lodestar-alice:x:61001:61001::" << aliceHome.string() << ":/bin/sh\n"
                   << "lodestar-bob:x:61002:61002::" << bobHome.string() << ":/bin/sh\n";
        }
        for (const auto& [home, owner] : {std::pair{aliceHome, alice}, std::pair{bobHome, bob}}) {
            fs::create_directories(home / ".config");
            std::ofstream(home / ".bashrc") << "# empty\n";
            for (const fs::path& path : {home, home / ".config", home / ".bashrc"}) {
                if (::chown(path.c_str(), owner, owner) != 0) return "cannot give a home to its account";
            }
        }
        std::error_code ignored;
        fs::remove_all("/etc/xdg/autostart", ignored);
        // A skeleton of the test's own for the accounts it adds: the host's
        // may hold files that are no start files.
        fs::create_directories(skeleton);
        std::ofstream(skeleton / ".bashrc") << "# skeleton\n";
        std::ofstream(skeleton / ".profile") << "# skeleton\n";
        for (const char* folder : {"/etc/cron.d", "/etc/systemd/system/multi-user.target.wants", "/etc/xdg",
                                   "/etc/lodestar-staging"}) {
            fs::create_directories(folder);
        }
        return {};
    }
};

// A change made by a process of its own that stays until released, so its
// credentials can be looked up whichever source reports its events.
class Actor {
public:
    // change runs in the child after it took uid's ids; false fails it.
    Actor(uid_t uid, const std::function<bool()>& change) {
        int done[2], release[2];
        if (::pipe2(done, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(done[0]);
            ::close(release[1]);
            const bool dropped = uid == 0 || (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0);
            const char result = dropped && change() ? 'y' : 'n';
            [[maybe_unused]] const auto told = ::write(done[1], &result, 1);
            char ignored;
            [[maybe_unused]] const auto released = ::read(release[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(done[1]);
        ::close(release[0]);
        char result = 'n';
        succeeded_ = ::read(done[0], &result, 1) == 1 && result == 'y';
        ::close(done[0]);
        release_ = release[1];
    }
    ~Actor() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    pid_t pid() const { return pid_; }
    bool succeeded() const { return succeeded_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool succeeded_ = false;
};

// What a child may call: system calls on paths made before the fork.
bool writeFile(const std::string& path, bool append) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, "x\n", 2) == 2;
    return ::close(fd) == 0 && written;
}

// One persistence event as the tests compare them.
struct Seen {
    Kind kind;
    std::string path;
    std::string destination;
    std::uint32_t userID;

    friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << rawString(seen.kind) << " " << seen.path << (seen.destination.empty() ? "" : " -> ")
               << seen.destination << " (user " << seen.userID << ")";
}

std::string sourceName(LinuxEventSource source) {
    return source == LinuxEventSource::kernelPrograms ? "KernelPrograms" : "ProcessConnector";
}

class StartupFilesOnLinux : public ::testing::TestWithParam<LinuxEventSource> {
protected:
    void SetUp() override {
        if (!StartupLocationsInMemory::problem().empty()) GTEST_SKIP() << StartupLocationsInMemory::problem();
        if (GetParam() == LinuxEventSource::kernelPrograms && !fs::exists("/sys/kernel/btf/vmlinux")) {
            GTEST_SKIP() << "the eBPF programs need a kernel with BTF";
        }
        LinuxEndpointSecurityOptions options;
        options.source = GetParam();
        es = makeLinuxEndpointSecurity(systemCodeSigning(), options);
        journal = makeEndpointJournal(*es, systemClock());
        sensor = EndpointSensor::create(journal, es, queue, std::make_shared<CapturingLogSink>(), systemClock());
        sensor->start();
        ASSERT_EQ(journal->snapshot(0, 0, 1).state, SensorState::observing) << journal->snapshot(0, 0, 1).detail;
    }
    void TearDown() override {
        if (sensor) sensor->stop();
    }

    // The persistence events of pid in userID's view.
    std::vector<Seen> eventsOf(pid_t pid, std::uint32_t userID = 0) const {
        std::vector<Seen> seen;
        std::uint64_t cursor = 0;
        for (;;) {
            const ObservationSnapshot page = journal->snapshot(cursor, userID, snapshotPageLimit);
            for (const ObservationEvent& e : page.events) {
                if (e.process.pid != pid || !e.path) continue;
                seen.push_back({e.kind, *e.path, e.destinationPath.value_or(""), e.process.userID});
            }
            cursor = page.cursor;
            if (!page.hasMore) return seen;
        }
    }
    // Waits (bounded) until pid's events hold at least count.
    std::vector<Seen> awaitEventsOf(pid_t pid, std::size_t count, std::uint32_t userID = 0) const {
        std::vector<Seen> seen;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            seen = eventsOf(pid, userID);
            if (seen.size() >= count) break;
            std::this_thread::sleep_for(10ms);
        }
        return seen;
    }
    // Whether a fanotify mark of this process is on folder, as the kernel
    // lists them in fdinfo.
    static bool marked(const fs::path& folder) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0) return false;
        // The inode, and the device in the kernel's own encoding (the tmpfs
        // copies hand out small inode numbers alike).
        char mark[64];
        std::snprintf(mark, sizeof mark, "ino:%lx sdev:%x ", static_cast<unsigned long>(info.st_ino),
                      (major(info.st_dev) << 20) | minor(info.st_dev));
        for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
            std::ifstream fdinfo(entry.path());
            for (std::string line; std::getline(fdinfo, line);) {
                if (line.starts_with("fanotify ") && line.find(mark) != std::string::npos) return true;
            }
        }
        return false;
    }
    // Waits (bounded) until it is.
    static bool awaitMarked(const fs::path& folder) {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (marked(folder)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    testing::TemporaryDirectory directory;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<EndpointSecurity> es;
    std::shared_ptr<ObservationJournal> journal;
    std::shared_ptr<EndpointSensor> sensor;
};

// Each change in a location is recorded as exactly the events its system
// calls make, with its process and user; a change outside every location,
// even in a marked folder, is recorded nowhere.
TEST_P(StartupFilesOnLinux, EachChangeInALocationIsRecordedWithItsProcessAndUser) {
    // Each source's run makes files of its own names (the copies outlive a test).
    const std::string name = "lodestar-" + sourceName(GetParam());
    const std::string unit = "/etc/systemd/system/" + name + ".service";
    const std::string dropIns = unit + ".d";
    const std::string dropIn = dropIns + "/override.conf";
    const std::string wants = "/etc/systemd/system/multi-user.target.wants/" + name + ".service";
    const std::string job = "/etc/cron.d/" + name;
    const std::string staged = "/etc/lodestar-staging/" + name + "-job";
    const std::string besideJob = "/etc/" + name + "-job.new";
    const std::string moved = "/etc/cron.d/" + name + "-job";
    // One account's run, the other's view (each source's run a user of its own).
    const bool first = GetParam() == LinuxEventSource::kernelPrograms;
    const uid_t user = first ? alice : bob;
    const uid_t other = first ? bob : alice;
    const fs::path home = first ? aliceHome : bobHome;
    const std::string bashrc = (home / ".bashrc").string();
    const std::string systemd = (home / ".config/systemd").string();
    const std::string units = (home / ".config/systemd/user").string();
    const std::string ownUnit = units + "/lodestar.service";
    const std::string notes = (home / "notes.txt").string();
    const std::string otherConf = (home / ".config/other.conf").string();
    const std::string motd = "/etc/" + name + "-motd";
    const std::string stagedOther = staged + "-other";
    // Children of this threaded process make no allocation: every path is
    // made here.
    struct Step {
        const char* what;
        uid_t uid;
        std::function<bool()> change;
        std::vector<Seen> expected;
        // A folder the step makes that is marked before the next step.
        std::string marked = {};
    };
    const std::vector<Step> steps = {
        {"a system unit", 0, [&] { return writeFile(unit, false); },
         {{Kind::persistenceCreated, unit, "", 0}, {Kind::persistenceModified, unit, "", 0}}},
        {"a drop-in folder", 0, [&] { return ::mkdir(dropIns.c_str(), 0755) == 0; },
         {{Kind::persistenceCreated, dropIns, "", 0}}, dropIns},
        {"a drop-in in it", 0, [&] { return writeFile(dropIn, false); },
         {{Kind::persistenceCreated, dropIn, "", 0}, {Kind::persistenceModified, dropIn, "", 0}}},
        {"a wants link", 0, [&] { return ::symlink(unit.c_str(), wants.c_str()) == 0; },
         {{Kind::persistenceCreated, wants, "", 0}}},
        {"a cron job", 0, [&] { return writeFile(job, false); },
         {{Kind::persistenceCreated, job, "", 0}, {Kind::persistenceModified, job, "", 0}}},
        {"a job moved into cron's folder from a watched one", 0,
         [&] { return writeFile(besideJob, false) && ::rename(besideJob.c_str(), moved.c_str()) == 0; },
         {{Kind::persistenceRenamed, besideJob, moved, 0}}},
        {"and back", 0, [&] { return ::rename(moved.c_str(), besideJob.c_str()) == 0; },
         {{Kind::persistenceRenamed, moved, besideJob, 0}}},
        {"a job moved in from a folder nobody watches", 0,
         [&] { return writeFile(staged, false) && ::rename(staged.c_str(), moved.c_str()) == 0; },
         {{Kind::persistenceRenamed, staged, moved, 0}}},
        {"and out to it", 0, [&] { return ::rename(moved.c_str(), staged.c_str()) == 0; },
         {{Kind::persistenceRenamed, moved, staged, 0}}},
        {"a cron job removed", 0, [&] { return ::unlink(job.c_str()) == 0; },
         {{Kind::persistenceDeleted, job, "", 0}}},
        {"a line added to a user's shell start file", user, [&] { return writeFile(bashrc, true); },
         {{Kind::persistenceModified, bashrc, "", user}}},
        {"a user's first unit folder, made with its parents", user,
         [&] { return ::mkdir(systemd.c_str(), 0755) == 0 && ::mkdir(units.c_str(), 0755) == 0; }, {}, units},
        {"a unit in it", user, [&] { return writeFile(ownUnit, false); },
         {{Kind::persistenceCreated, ownUnit, "", user}, {Kind::persistenceModified, ownUnit, "", user}}},
        {"files outside every location, in marked folders and not", user,
         [&] {
             return writeFile(notes, false) && writeFile(otherConf, false);
         },
         {}},
        {"and root's", 0,
         [&] { return writeFile(motd, false) && writeFile(stagedOther, false); },
         {}},
    };
    std::vector<std::pair<pid_t, uid_t>> quiet;  // steps that should leave nothing
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Actor actor(step.uid, step.change);
        ASSERT_TRUE(actor.succeeded());
        if (step.expected.empty()) {  // checked after the last step
            quiet.emplace_back(actor.pid(), step.uid);
        } else {
            EXPECT_EQ(awaitEventsOf(actor.pid(), step.expected.size(), step.uid), step.expected);
        }
        if (!step.marked.empty()) {
            ASSERT_TRUE(awaitMarked(step.marked));
        }
    }
    // One more recorded change: what the quiet steps did was read before it.
    Actor last(0, [&] { return writeFile(job, false); });
    ASSERT_EQ(awaitEventsOf(last.pid(), 2).size(), 2u);
    for (const auto& [pid, uid] : quiet) EXPECT_TRUE(eventsOf(pid, uid).empty()) << "pid " << pid;

    // Root's unit is every account's to see; a user's start file its own.
    const auto seenBy = [&](std::uint32_t userID, const std::string& path) {
        std::uint64_t cursor = 0;
        for (;;) {
            const ObservationSnapshot page = journal->snapshot(cursor, userID, snapshotPageLimit);
            for (const auto& e : page.events) {
                if (e.path == path) return true;
            }
            cursor = page.cursor;
            if (!page.hasMore) return false;
        }
    };
    // A user's subfolder that is a link leads the marks nowhere: a mark
    // there would report a folder the user does not own.
    const std::string linked = units + "/linked.d";
    const std::string real = units + "/real.d";
    Actor links(user, [&] {
        return ::symlink("/etc/lodestar-staging", linked.c_str()) == 0 && ::mkdir(real.c_str(), 0755) == 0;
    });
    ASSERT_TRUE(links.succeeded());
    ASSERT_TRUE(awaitMarked(real));
    EXPECT_FALSE(marked("/etc/lodestar-staging"));

    EXPECT_TRUE(seenBy(user, unit));
    EXPECT_TRUE(seenBy(other, job));
    EXPECT_TRUE(seenBy(user, bashrc));
    EXPECT_FALSE(seenBy(other, bashrc));
    EXPECT_FALSE(seenBy(other, ownUnit));
}

// A location folder made after the start is marked and its files recorded;
// the files a folder held before its mark was in place are recorded as made
// by the process that made it.
TEST_P(StartupFilesOnLinux, LocationsMadeLaterAreWatchedFromThen) {
    const std::string autostart = "/etc/xdg/autostart";
    const std::string entry = autostart + "/lodestar-" + sourceName(GetParam()) + ".desktop";
    {
        Actor made(0, [&] { return ::mkdir(autostart.c_str(), 0755) == 0 || errno == EEXIST; });
        ASSERT_TRUE(made.succeeded());
        ASSERT_TRUE(awaitMarked(autostart));
    }
    Actor written(0, [&] { return writeFile(entry, false); });
    ASSERT_TRUE(written.succeeded());
    const std::vector<Seen> expected = {{Kind::persistenceCreated, entry, "", 0},
                                        {Kind::persistenceModified, entry, "", 0}};
    EXPECT_EQ(awaitEventsOf(written.pid(), 2), expected);

    // A new account, its home made with the skeleton's start files.
    const bool kernelPrograms = GetParam() == LinuxEventSource::kernelPrograms;
    const std::string name = kernelPrograms ? "lodestar-carol" : "lodestar-dave";
    const uid_t uid = kernelPrograms ? 61003 : 61004;
    const fs::path home = "/home/" + name;
    testing::ChildProcess useradd("/usr/sbin/useradd",
                                  {"-l", "-m", "-k", skeleton.string(), "-u", std::to_string(uid), "-d", home.string(),
                                   "-s", "/bin/sh", name},
                                  {}, directory.path().string());
    const pid_t adder = useradd.pid();
    const auto added = useradd.wait();
    ASSERT_EQ(added.exitStatus, 0) << output(added);
    const std::vector<std::string> startFiles = {(home / ".bashrc").string(), (home / ".profile").string()};
    // Its start files were made by useradd as root; whether before its home
    // was marked or after, each is recorded made.
    const auto made = awaitEventsOf(adder, startFiles.size());
    for (const std::string& path : startFiles) {
        EXPECT_NE(std::find(made.begin(), made.end(), Seen{Kind::persistenceCreated, path, "", 0}), made.end())
            << path;
    }
    // Its own change to its start file is its own to see.
    ASSERT_TRUE(awaitMarked(home));
    const std::string bashrc = (home / ".bashrc").string();
    Actor appended(uid, [&] { return writeFile(bashrc, true); });
    ASSERT_TRUE(appended.succeeded());
    const std::vector<Seen> own = {{Kind::persistenceModified, bashrc, "", uid}};
    EXPECT_EQ(awaitEventsOf(appended.pid(), 1, uid), own);
    EXPECT_TRUE(eventsOf(appended.pid(), alice).empty());
}

std::string testName(const ::testing::TestParamInfo<LinuxEventSource>& info) { return sourceName(info.param); }
INSTANTIATE_TEST_SUITE_P(Sources, StartupFilesOnLinux,
                         ::testing::Values(LinuxEventSource::kernelPrograms, LinuxEventSource::processConnector),
                         testName);

// A process that drops to another user, writes a start file and exits at
// once: the file event is its own, under the user it had become, though its
// exit is reported before the file event is read. (The process connector
// cannot promise it: its process reports and fanotify are two queues.)
TEST(StartupFilesOnLinuxKernelPrograms, AFileWrittenJustBeforeExitBelongsToItsWriter) {
    if (!StartupLocationsInMemory::problem().empty()) GTEST_SKIP() << StartupLocationsInMemory::problem();
    if (!fs::exists("/sys/kernel/btf/vmlinux")) GTEST_SKIP() << "the eBPF programs need a kernel with BTF";
    LinuxEndpointSecurityOptions options;
    options.source = LinuxEventSource::kernelPrograms;
    auto es = makeLinuxEndpointSecurity(systemCodeSigning(), options);
    auto journal = makeEndpointJournal(*es, systemClock());
    auto queue = std::make_shared<ManualMainQueue>();
    auto sensor = EndpointSensor::create(journal, es, queue, std::make_shared<CapturingLogSink>(), systemClock());
    sensor->start();
    const std::string profile = (bobHome / ".profile").string();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(bob) != 0 || ::setuid(bob) != 0) ::_exit(100);
        ::_exit(writeFile(profile, false) ? 0 : 101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::optional<ObservationEvent> written;
    for (int attempt = 0; attempt < 1000 && !written; ++attempt) {
        for (const auto& e : journal->snapshot(0, bob, snapshotPageLimit).events) {
            if (e.kind == Kind::persistenceModified && e.path == profile) written = e;
        }
        if (!written) std::this_thread::sleep_for(10ms);
    }
    sensor->stop();
    ASSERT_TRUE(written) << "the writer's own user sees its start file change";
    EXPECT_EQ(written->process.pid, child);
    EXPECT_EQ(written->process.userID, bob);
}

}  // namespace
}  // namespace lodestar

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    lodestar::inMountNamespaceOfItsOwn = lodestar::testing::enterOwnMountNamespace();
    return RUN_ALL_TESTS();
}
