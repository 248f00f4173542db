// The kernel event client against this machine's kernel. Needs root.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/endpoint_sensor.h"
#include "platform/endpoint_security/linux/linux_endpoint_security.h"
#include "platform/code_signing/linux/dpkg_package_source.h"
#include "platform/dispatch/simulated/manual_main_queue.h"
#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"

namespace lodestar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ObservationEvent::Kind;

// Starts count short processes from two workers at once.
void spawnStorm(int count) {
    // A worker starts its next child only after spawnAndWait returns for the last one, so the
    // pressure comes from many short lives in a row rather than from a crowd of live processes.
    const auto worker = [](int n) {
        for (int i = 0; i < n; ++i) testing::spawnAndWait("/bin/true");
    };
    std::thread a(worker, count / 2);
    // The second worker takes the remainder, so an odd count is not rounded down: 5 becomes 2 and
    // 3.
    std::thread b(worker, count - count / 2);
    a.join();
    b.join();
}

// Once held, keeps every message until released, as an observer too busy
// to keep up would, so the kernel's buffers overflow whatever their size.
class StalledEndpointSecurity final : public EndpointSecurity {
public:
    explicit StalledEndpointSecurity(std::shared_ptr<EndpointSecurity> inner) : inner_(std::move(inner)) {}
    // Takes effect at the next message that reaches the gate; a handler call that has already
    // passed it runs on undisturbed.
    void hold() {
        std::lock_guard guard(lock_);
        released_ = false;
    }
    void release() {
        {
            // The lock is dropped before notify_all, so a woken handler does not at once block
            // again on the mutex.
            std::lock_guard guard(lock_);
            released_ = true;
        }
        changed_.notify_all();
    }

    es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler) override {
        // The gate sits inside the handler given to the inner client, so holding it blocks
        // whichever thread delivers messages. The lambda keeps a bare this, so the wrapper must
        // outlive the client it creates.
        return inner_->es_new_client(client, [this, handler](es_client_t* c, const es_message_t* m) {
            {
                std::unique_lock guard(lock_);
                // The predicate covers both spurious wakeups and a release that came before the
                // wait. The lock ends with this block, so the real handler runs without it and
                // hold or release can be called meanwhile.
                changed_.wait(guard, [this] { return released_; });
            }
            handler(c, m);
        });
    }
    es_return_t es_subscribe(es_client_t* c, const es_event_type_t* e, std::uint32_t n) override {
        return inner_->es_subscribe(c, e, n);
    }
    es_return_t es_delete_client(es_client_t* c) override {
        // The gate opens first because a handler still waiting in it would otherwise have nobody
        // left to wake it while the client is being deleted.
        release();
        return inner_->es_delete_client(c);
    }
    es_return_t es_unmute_all_target_paths(es_client_t* c) override { return inner_->es_unmute_all_target_paths(c); }
    es_return_t es_mute_path_events(es_client_t* c, const char* p, es_mute_path_type_t t, const es_event_type_t* e,
                                    std::size_t n) override {
        return inner_->es_mute_path_events(c, p, t, e, n);
    }
    es_return_t es_invert_muting(es_client_t* c, es_mute_inversion_type_t t) override {
        return inner_->es_invert_muting(c, t);
    }
    es_mute_inverted_return_t es_muting_inverted(es_client_t* c, es_mute_inversion_type_t t) override {
        return inner_->es_muting_inverted(c, t);
    }

private:
    std::shared_ptr<EndpointSecurity> inner_;
    std::mutex lock_;
    std::condition_variable changed_;
    // Starts open, so the sensor can start and a first process can be observed before a test calls
    // hold.
    bool released_ = true;
};

// Both event sources, chosen explicitly, so neither can hide behind the other.
class LinuxEndpointSecurityTest : public ::testing::TestWithParam<LinuxEventSource> {
protected:
    // A skip here keeps the test body from running, but googletest still calls TearDown, which is
    // why that function must cope with a sensor that was never created.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the kernel event sources need root";
        if (GetParam() == LinuxEventSource::kernelPrograms && !fs::exists("/sys/kernel/btf/vmlinux")) {
            GTEST_SKIP() << "the eBPF programs need a kernel with BTF";
        }
    }
    // Builds the chain from kernel source to journal. The source is overwritten with the test
    // parameter, so callers set only sizes and limits in options.
    void startSensor(LinuxEndpointSecurityOptions options = {}, bool stalled = false) {
        options.source = GetParam();
        options.logSink = sourceLog;
        es = makeLinuxEndpointSecurity(systemCodeSigning(), options);
        // The wrapper is built around the old es before either pointer is assigned. Afterwards es
        // and stall name the same object: the sensor uses it as an EndpointSecurity, the test
        // through stall to hold and release it.
        if (stalled) es = stall = std::make_shared<StalledEndpointSecurity>(es);
        sensor = EndpointSensor::create(journal, es, queue, log, systemClock());
        sensor->start();
        // Nothing may be spawned before the sensor is observing, or its events could be missed.
        // The page limit of 1 is enough because only the state is wanted, and the detail text
        // explains a failure.
        ASSERT_EQ(journal->snapshot(0, 0, 1).state, SensorState::observing) << journal->snapshot(0, 0, 1).detail;
    }
    void TearDown() override {
        // The pointer is null after a skip, and also when a test has already stopped and reset its
        // sensor.
        if (sensor) sensor->stop();
    }
    // A user's view of the journal (root's by default), waiting (bounded)
    // until found says it is complete.
    std::vector<ObservationEvent> eventsUntil(const std::function<bool(const std::vector<ObservationEvent>&)>& found,
                                              std::uint32_t userID = 0) {
        std::vector<ObservationEvent> events;
        // At most 1000 rounds with 10 ms between them, so about ten seconds of sleep. On a timeout
        // the events seen so far are returned without an error, so callers must assert again on
        // what they need.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            events.clear();
            // Each round reads the journal again from the start, so found judges the whole history
            // and not just the newest page.
            std::uint64_t cursor = 0;
            for (;;) {
                const ObservationSnapshot page = journal->snapshot(cursor, userID, snapshotPageLimit);
                events.insert(events.end(), page.events.begin(), page.events.end());
                // The page's own cursor is where the next read continues; hasMore ends the walk
                // once the journal is drained for this user.
                cursor = page.cursor;
                if (!page.hasMore) break;
            }
            if (found(events)) break;
            std::this_thread::sleep_for(10ms);
        }
        return events;
    }
    // Returns the first match as a pointer into events, so the vector must outlive the result.
    // Null means there was no match.
    static const ObservationEvent* findEvent(const std::vector<ObservationEvent>& events, Kind kind, pid_t pid) {
        for (const auto& e : events) {
            if (e.kind == kind && e.process.pid == pid) return &e;
        }
        return nullptr;
    }

    testing::TemporaryDirectory directory;
    std::shared_ptr<ObservationJournal> journal = std::make_shared<ObservationJournal>(endpointJournalCapacity, systemClock());
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    std::shared_ptr<CapturingLogSink> sourceLog = std::make_shared<CapturingLogSink>();
    std::shared_ptr<EndpointSecurity> es;
    std::shared_ptr<StalledEndpointSecurity> stall;
    // Declared last, so it is destroyed first, while the journal, queue, logs and client it was
    // created with still exist.
    std::shared_ptr<EndpointSensor> sensor;
};

TEST_P(LinuxEndpointSecurityTest, SeesForkExecAndExitOfRealProcesses) {
    startSensor();
    // The pid is saved before wait, and the events are matched by it, since other processes on the
    // machine are recorded too.
    testing::ChildProcess trueProcess("/bin/true", {}, {}, directory.path().string());
    const pid_t truePid = trueProcess.pid();
    ASSERT_EQ(trueProcess.wait().exitStatus, 0);
    testing::ChildProcess failing("/bin/sh", {"-c", "exit 1"}, {}, directory.path().string());
    const pid_t failingPid = failing.pid();
    ASSERT_EQ(failing.wait().exitStatus, 1);

    // An exit is the last thing a process reports, so waiting for both exits leaves the earlier
    // fork and exec records time to arrive.
    const auto events = eventsUntil([&](const auto& seen) {
        return findEvent(seen, Kind::exit, truePid) != nullptr && findEvent(seen, Kind::exit, failingPid) != nullptr;
    });
    const ObservationEvent* fork = nullptr;
    for (const auto& e : events) {
        // In a fork record the main process is the parent and relatedProcess is the new child, so
        // the child's pid has to be looked for there and findEvent cannot be used.
        if (e.kind == Kind::fork && e.relatedProcess && e.relatedProcess->pid == truePid) fork = &e;
    }
    ASSERT_NE(fork, nullptr);
    EXPECT_EQ(fork->process.pid, ::getpid());
    EXPECT_EQ(fork->relatedProcess->parentPID, ::getpid());

    const ObservationEvent* exec = findEvent(events, Kind::execution, truePid);
    ASSERT_NE(exec, nullptr);
    // Both sides are made canonical because /bin is a symbolic link to /usr/bin on many systems.
    EXPECT_EQ(fs::canonical(exec->process.executable), fs::canonical("/bin/true"));
    ASSERT_TRUE(exec->relatedProcess);
    // For an exec, relatedProcess is the same process as it was before: same pid, but still
    // running the test program it was forked from.
    EXPECT_EQ(exec->relatedProcess->executable, fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(exec->relatedProcess->pid, truePid);
    EXPECT_TRUE(exec->process.parentPIDVersion.has_value());

    const ObservationEvent* trueExit = findEvent(events, Kind::exit, truePid);
    ASSERT_NE(trueExit, nullptr);
    EXPECT_EQ(trueExit->exitStatus, 0);
    const ObservationEvent* failingExit = findEvent(events, Kind::exit, failingPid);
    ASSERT_NE(failingExit, nullptr);
    // The status is in the form wait uses, with the exit code in the second byte: exit 1 gives 1
    // << 8 = 256.
    EXPECT_EQ(failingExit->exitStatus, 256);

    const EndpointDiagnostics d = *journal->snapshot(0, 0, 1).diagnostics;
    EXPECT_TRUE(d.globalSequenceAvailable);
    EXPECT_TRUE(d.sequenceAvailable);
}

// An installed package's program is signed code: its exec record carries
// the package identity, its origin's team, a digest and whether it is the
// system's own; a copy of it too; a changed copy nothing.
TEST_P(LinuxEndpointSecurityTest, ExecRecordsOfAPackagedProgramCarryItsIdentity) {
    DpkgPackageSource packages;
    const auto installed = packages.recordedAt("/bin/true");
    // Without a record for the program there is no identity to compare with, so the test is
    // skipped rather than failed.
    if (packages.problem() || !installed) GTEST_SKIP() << "no usable package database with coreutils here";
    const fs::path copy = directory.path() / "true-copy";
    const fs::path changed = directory.path() / "true-changed";
    fs::copy_file("/bin/true", copy);
    {
        std::ifstream original("/bin/true", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
        bytes.push_back('\0');  // still runs; no package's file any more
        // The temporary stream closes at the end of this statement. That matters because Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream(changed, std::ios::binary) << bytes;
        // A newly written file has no execute permission, unlike the one made by copy_file, which
        // takes over the permissions of its source.
        fs::permissions(changed, fs::perms::owner_all);
    }
    startSensor();
    std::vector<pid_t> pids;
    // The order fixes the meaning of the indexes in pids used below: 0 is the installed program, 1
    // the copy, 2 the changed copy.
    for (const fs::path& program : {fs::path("/bin/true"), copy, changed}) {
        testing::ChildProcess run(program.string(), {}, {}, directory.path().string());
        pids.push_back(run.pid());
        ASSERT_EQ(run.wait().exitStatus, 0) << program;
    }
    const auto events = eventsUntil([&](const auto& seen) {
        for (const pid_t pid : pids) {
            if (findEvent(seen, Kind::execution, pid) == nullptr) return false;
        }
        return true;
    });
    const std::string identifier = packagedIdentifier(*installed);
    // Covers the installed file and the plain copy with the same expectations, since the identity
    // must follow the content and not the path.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "installed" : "copy");
        const ObservationEvent* exec = findEvent(events, Kind::execution, pids[i]);
        ASSERT_NE(exec, nullptr);
        EXPECT_EQ(exec->process.signingID, identifier);
        EXPECT_EQ(exec->process.teamID, packagedTeamIdentifier(installed->origin));
        EXPECT_EQ(exec->process.cdHash.size(), 40u);
        EXPECT_EQ(exec->process.platformBinary, installed->platformBinary);
    }
    const ObservationEvent* changedExec = findEvent(events, Kind::execution, pids[2]);
    ASSERT_NE(changedExec, nullptr);
    EXPECT_EQ(changedExec->process.signingID, "");
    EXPECT_EQ(changedExec->process.teamID, "");
}

// Loss and lag under a storm are measured by the kernel event benchmark; what
// must hold whatever the load is that every exec delivered names its file.
TEST_P(LinuxEndpointSecurityTest, EveryExecOfAStormNamesItsExecutable) {
    startSensor();
    spawnStorm(2000);
    // Started after both storm workers have joined, so once its exit is in the journal the storm
    // itself is over.
    testing::ChildProcess marker("/bin/true", {}, {}, directory.path().string());
    const pid_t markerPid = marker.pid();
    marker.wait();
    const auto events = eventsUntil([&](const auto& seen) { return findEvent(seen, Kind::exit, markerPid) != nullptr; });
    std::size_t execs = 0;
    std::string unknown;
    // The storm's children, not whatever else the machine runs meanwhile
    // (a process in another mount namespace may run files no mark covers).
    for (const auto& e : events) {
        if (e.kind != Kind::execution || e.process.parentPID != ::getpid()) continue;
        ++execs;
        if (e.process.executable.empty()) {
            unknown += " pid " + std::to_string(e.process.pid) + " (parent " + std::to_string(e.process.parentPID) +
                       ", was " + (e.relatedProcess ? e.relatedProcess->executable : std::string("?")) + ")";
        }
    }
    // Guards against passing on an empty list. No exact count is asked for, because a storm of
    // 2000 may lose events.
    EXPECT_GT(execs, 0u);
    EXPECT_TRUE(unknown.empty()) << "execs without a path:" << unknown << "; this process is " << ::getpid();
}

// A process that changes its user ids is recorded under the new ones.
TEST_P(LinuxEndpointSecurityTest, EventsCarryTheUserIdsCurrentAtTheEvent) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv";
    startSensor();
    // One pid runs two programs in turn: setpriv changes the ids and then executes id in its own
    // place.
    testing::ChildProcess id("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/id"},
                             {}, directory.path().string());
    const pid_t pid = id.pid();
    ASSERT_EQ(id.wait().exitStatus, 0);
    // The user sees its own processes.
    const auto events =
        eventsUntil([&](const auto& seen) { return findEvent(seen, Kind::exit, pid) != nullptr; }, 65534);
    const ObservationEvent* exec = nullptr;
    for (const auto& e : events) {
        // The pid alone would also match the exec of setpriv itself, so the path picks out the one
        // made after the ids changed.
        if (e.kind == Kind::execution && e.process.pid == pid && e.process.executable == "/usr/bin/id") exec = &e;
    }
    ASSERT_NE(exec, nullptr);
    EXPECT_EQ(exec->process.userID, 65534u);
    ASSERT_NE(findEvent(events, Kind::exit, pid), nullptr);
    EXPECT_EQ(findEvent(events, Kind::exit, pid)->process.userID, 65534u);
}

// An executable deeper than the kernel will name: the first 4096 bytes of
// its path, flagged as cut.
TEST_P(LinuxEndpointSecurityTest, AnExecutableWithAVeryLongPathIsReportedCut) {
    std::string deep = directory.path().string();
    // The tree is built relative to a descriptor, because a path beyond the kernel's length limit
    // cannot be passed to open or mkdir as a whole.
    int folder = ::open(deep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const std::string component(200, 'd');
    // rm walks with descriptors; the standard library's removal would stop
    // at the length limit and leave the tree behind.
    struct RemoveTree {
        std::string top;
        std::string output;
        // Runs on every way out of the test, failed assertions included. Its top is the first
        // nested folder, whose path is still short enough to pass to rm.
        ~RemoveTree() { testing::runToCompletion("/bin/rm", {"-rf", top}, {}, output); }
    } removeTree{deep + "/" + component, deep};
    // Each pass adds 201 bytes, a slash and 200 letters. From a 20 byte start, 24 passes give 4844
    // and the 25th gives 5045, which ends the loop well past 4096.
    while (deep.size() <= 5000) {
        ASSERT_EQ(::mkdirat(folder, component.c_str(), 0755), 0);
        const int next = ::openat(folder, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        // Checked after the old descriptor is closed, so a failure here does not leak it.
        ASSERT_GE(next, 0);
        folder = next;
        deep += "/" + component;
    }
    {
        const int source = ::open("/bin/true", O_RDONLY | O_CLOEXEC);
        const int target = ::openat(folder, "true", O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
        ASSERT_GE(source, 0);
        ASSERT_GE(target, 0);
        char buffer[65536];
        // Ends when read returns 0 at the end of the file. Comparing each write with n makes a
        // short write fail the test instead of leaving a damaged program. The target is then
        // closed, as it could not be executed while open for writing.
        for (ssize_t n; (n = ::read(source, buffer, sizeof buffer)) > 0;) ASSERT_EQ(::write(target, buffer, n), n);
        ::close(source);
        ::close(target);
    }
    startSensor();
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    char* const envp[] = {nullptr};
    const pid_t pid = ::fork();
    // execveat resolves the short name against folder, so the long path is never handed to the
    // kernel. If it fails the child leaves with 127 and does not run on as a second copy of the
    // test.
    if (pid == 0) {
        ::syscall(SYS_execveat, folder, "true", argv, envp, 0);
        ::_exit(127);
    }
    ::close(folder);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Zero means a normal exit with code 0; a failed execveat would show as 127 << 8 = 32512.
    ASSERT_EQ(status, 0);
    const auto events = eventsUntil([&](const auto& seen) { return findEvent(seen, Kind::exit, pid) != nullptr; });
    const ObservationEvent* exec = findEvent(events, Kind::execution, pid);
    ASSERT_NE(exec, nullptr);
    const std::string full = deep + "/true";
    EXPECT_TRUE(exec->process.pathTruncated);
    // The cut keeps the front of the path, so the file name at its end is missing from the record.
    EXPECT_EQ(exec->process.executable, full.substr(0, esPathByteLimit));
}

TEST_P(LinuxEndpointSecurityTest, LossFromATinyBufferIsCountedAndLogged) {
    LinuxEndpointSecurityOptions tiny;
    tiny.receiveBufferBytes = 1;  // the kernel rounds it up to its minimum
    tiny.deliveryQueueLimit = 1;
    // A BPF ring buffer must be a power of two number of pages in size, so a single page is the
    // smallest possible.
    tiny.ringBufferBytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    startSensor(tiny, true);
    // A process seen whole first: the first message of each type is where
    // its numbering starts, so a loss before it would not show.
    const auto runMarker = [&] {
        testing::ChildProcess marker("/bin/true", {}, {}, directory.path().string());
        const pid_t markerPid = marker.pid();
        marker.wait();
        eventsUntil([&](const auto& seen) { return findEvent(seen, Kind::exit, markerPid) != nullptr; });
    };
    runMarker();
    // Held only after the first marker has been seen whole, since a closed gate would keep that
    // marker out of the journal.
    stall->hold();
    spawnStorm(1000);
    // Must come before the markers below: their messages pass through the same gate and could not
    // reach the journal while it is shut.
    stall->release();
    // Later messages carry the loss's gap. With a buffer this small a lone
    // marker's messages may be lost as well, so markers run until one is
    // delivered.
    std::uint64_t dropped = 0;
    // Tries for about ten seconds at most, 100 rounds of 100 ms, and stops at the first count
    // above zero.
    for (int attempt = 0; attempt < 100 && dropped == 0; ++attempt) {
        testing::spawnAndWait("/bin/true");
        std::this_thread::sleep_for(100ms);
        dropped = journal->snapshot(0, 0, 1).kernelDroppedEvents;
    }
    ASSERT_GT(dropped, 0u) << "a storm while the observer is held should overflow a minimal buffer";
    // The test moves the manual queue on by a second itself, so work due in that time gets its
    // turn before the log is read, without a real wait.
    queue->advance(1s);
    ASSERT_FALSE(log->entries().empty());
    // Only the start of the message is compared, because the number lost differs from run to run.
    EXPECT_TRUE(log->entries().back().message.starts_with("Endpoint delivery loss new="));
}

// A process that changes its user ids between events: the next event
// carries the new ones, whichever source reports it.
TEST_P(LinuxEndpointSecurityTest, ASetuidInAChildShowsInItsNextEvent) {
    startSensor();
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, since a process that has given up root may no longer change its
        // group. Leaving by _exit keeps the forked copy from running the test program's exit
        // handlers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::_exit(7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 7 proves that both id changes worked; a failure of either would give 100.
    ASSERT_EQ(WEXITSTATUS(status), 7);
    const auto events =
        eventsUntil([&](const auto& seen) { return findEvent(seen, Kind::exit, child) != nullptr; }, 65534);
    const ObservationEvent* exit = findEvent(events, Kind::exit, child);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->process.userID, 65534u);
    // The code sits in the second byte of the status: 7 << 8 = 1792.
    EXPECT_EQ(exit->exitStatus, 7 << 8);
}

TEST_P(LinuxEndpointSecurityTest, TheLogNamesTheSourceInUse) {
    startSensor();
    ASSERT_FALSE(sourceLog->entries().empty());
    const std::string line = sourceLog->entries().front().message;
    EXPECT_NE(line.find(GetParam() == LinuxEventSource::kernelPrograms ? "eBPF programs" : "process connector"),
              std::string::npos)
        << line;
}

// Gives the parameter a readable suffix in the test names, where googletest accepts only letters,
// digits and underscores.
std::string sourceName(const ::testing::TestParamInfo<LinuxEventSource>& info) {
    return info.param == LinuxEventSource::kernelPrograms ? "KernelPrograms" : "ProcessConnector";
}
// Runs every test of the fixture once for each source.
INSTANTIATE_TEST_SUITE_P(Sources, LinuxEndpointSecurityTest,
                         ::testing::Values(LinuxEventSource::kernelPrograms, LinuxEventSource::processConnector),
                         sourceName);

// What only the eBPF programs promise: they read everything at the event,
// where the process connector depends on two queues racing.
class KernelProgramOnlyTest : public LinuxEndpointSecurityTest {};

// With every core busy, the process connector's separate path report can
// come too late.
TEST_P(KernelProgramOnlyTest, ALoadedMachineStormNamesEveryExec) {
    startSensor();
    // One busy process per core, for as long as the storm lasts.
    std::vector<pid_t> busy;
    // hardware_concurrency may return 0 when the number is unknown; at least one spinner is wanted
    // even then.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
        // Fork copies only the calling thread, so a spinner does not take the sensor's threads
        // with it. It never executes a program either, so it adds nothing to the execs counted
        // below.
        const pid_t spinner = ::fork();
        if (spinner == 0) {
            // The empty asm claims to read and change n, which keeps the compiler from removing
            // the loop. The child does not leave it and ends only when killed.
            for (std::uint64_t n = 0;; ++n) asm volatile("" : "+r"(n));
        }
        busy.push_back(spinner);
    }
    spawnStorm(2000);
    for (const pid_t spinner : busy) {
        ::kill(spinner, SIGKILL);
        ::waitpid(spinner, nullptr, 0);
    }
    // The spinners are gone by now, so the marker and the reading of the backlog do not compete
    // with them.
    testing::ChildProcess marker("/bin/true", {}, {}, directory.path().string());
    const pid_t markerPid = marker.pid();
    marker.wait();
    const auto events = eventsUntil([&](const auto& seen) { return findEvent(seen, Kind::exit, markerPid) != nullptr; });
    std::size_t execs = 0, unnamed = 0;
    for (const auto& e : events) {
        if (e.kind != Kind::execution || e.process.parentPID != ::getpid()) continue;
        ++execs;
        if (e.process.executable.empty()) ++unnamed;
    }
    EXPECT_GT(execs, 0u);
    EXPECT_EQ(unnamed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, KernelProgramOnlyTest, ::testing::Values(LinuxEventSource::kernelPrograms),
                         sourceName);

// A plain test without the fixture, whose SetUp would skip it for exactly the user it is about.
TEST(LinuxEndpointSecurityPrivilege, WithoutRootTheClientIsNotPrivileged) {
    if (::geteuid() != 0) {
        es_client_t* client = nullptr;
        // An empty handler is enough, since the client is expected to be refused before there is
        // anything to deliver.
        EXPECT_EQ(makeLinuxEndpointSecurity(systemCodeSigning())->es_new_client(&client, {}),
                  ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED);
        return;
    }
    // As root: drop to nobody in a child and ask there.
    const pid_t child = ::fork();
    // The drop happens in a child because it cannot be undone: the test process must stay root for
    // the other tests. The result comes back as the exit code, with 100 standing for a failed
    // drop.
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        es_client_t* client = nullptr;
        ::_exit(static_cast<int>(makeLinuxEndpointSecurity(systemCodeSigning())->es_new_client(&client, {})));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED));
}

}  // namespace
}  // namespace lodestar
