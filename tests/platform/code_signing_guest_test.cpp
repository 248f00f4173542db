// Running processes as code: audit tokens, guests looked up by token and
// pid version (never a reused pid), a guest that execs another program,
// and the program a process ran when it acted, reached whatever it did
// since (or the scope told it was not).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/code_signing/acting_program.h"
#include "platform/code_signing/code_signing.h"
#include "platform/code_signing/requirement.h"
#include "platform/system/linux/process_info.h"
#include "tests/support/child_process.h"
#include "tests/support/code_signing_fixture.h"

namespace lodestar::testing {
namespace {

namespace fs = std::filesystem;

TEST(ProcessInfo, AuditTokenOfThisProcessNamesItAndUnknownPidsHaveNone) {
    SecCodeRef self;
    ASSERT_EQ(systemCodeSigning()->SecCodeCopySelf(kSecCSDefaultFlags, &self), errSecSuccess);
    // The pid is taken from /proc/self, which names this process.
    const std::string selfLink = fs::read_symlink("/proc/self").string();
    const std::int32_t pid = std::stoi(selfLink);

    const auto token = auditTokenForProcess(pid);
    ASSERT_TRUE(token);
    EXPECT_EQ(audit_token_to_pid(*token), pid);
    EXPECT_EQ(audit_token_to_pidversion(*token), processPidVersion(pid));
    // The process's uids as the kernel lists them, in token order.
    std::istringstream status(readFile("/proc/self/status"));
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string name;
        std::uint32_t real = 0, effective = 0;
        fields >> name >> real >> effective;
        if (name == "Uid:") {
            EXPECT_EQ(token->val[3], real);
            EXPECT_EQ(audit_token_to_euid(*token), effective);
        }
        if (name == "Gid:") {
            EXPECT_EQ(token->val[4], real);
            EXPECT_EQ(token->val[2], effective);
        }
    }
    for (const std::int32_t missing : {0, -1, 0x7FFFFFF0}) {
        EXPECT_EQ(auditTokenForProcess(missing), std::nullopt) << missing;
        EXPECT_EQ(processPidVersion(missing), std::nullopt) << missing;
    }
}

TEST(ProcessInfo, GuestLookupByAuditTokenChecksThePidVersion) {
    auto signing = systemCodeSigning();
    const std::int32_t pid = std::stoi(fs::read_symlink("/proc/self").string());
    const auto token = auditTokenForProcess(pid).value();

    SecCodeRef guest;
    ASSERT_EQ(signing->SecCodeCopyGuestWithAttributes(nullptr, {token}, kSecCSDefaultFlags, &guest), errSecSuccess);
    SecStaticCodeRef staticCode;
    ASSERT_EQ(signing->SecCodeCopyStaticCode(guest, kSecCSDefaultFlags, &staticCode), errSecSuccess);
    SecSigningInformation information;
    ASSERT_EQ(signing->SecCodeCopySigningInformation(staticCode, kSecCSSigningInformation, &information), errSecSuccess);
    EXPECT_EQ(information.mainExecutable, fs::read_symlink("/proc/self/exe").string());
    // The test program is not signed.
    EXPECT_EQ(information.identifier, std::nullopt);
    EXPECT_EQ(signing->SecCodeCheckValidity(guest, kSecCSDefaultFlags, nullptr), errSecCSUnsigned);

    SecCodeRef self;
    ASSERT_EQ(signing->SecCodeCopySelf(kSecCSDefaultFlags, &self), errSecSuccess);
    SecStaticCodeRef selfStatic;
    ASSERT_EQ(signing->SecCodeCopyStaticCode(self, kSecCSDefaultFlags, &selfStatic), errSecSuccess);
    SecSigningInformation selfInformation;
    ASSERT_EQ(signing->SecCodeCopySigningInformation(selfStatic, kSecCSDefaultFlags, &selfInformation), errSecSuccess);
    EXPECT_EQ(selfInformation.mainExecutable, information.mainExecutable);

    // The same pid with another pid version is another (earlier or later)
    // process: never this one.
    for (const std::uint32_t delta : {1u, 0x80000000u, 0xFFFFFFFFu}) {
        audit_token_t stale = token;
        stale.val[7] += delta;
        SecCodeRef refused;
        EXPECT_EQ(signing->SecCodeCopyGuestWithAttributes(nullptr, {stale}, kSecCSDefaultFlags, &refused),
                  errSecCSNoSuchCode);
        EXPECT_EQ(refused, nullptr);
    }
    audit_token_t missing = token;
    missing.val[5] = 0x7FFFFFF0;
    SecCodeRef refused;
    EXPECT_EQ(signing->SecCodeCopyGuestWithAttributes(nullptr, {missing}, kSecCSDefaultFlags, &refused),
              errSecCSNoSuchCode);
}

// A signed child process: found by its token, checked against the
// requirement, and still checked against the file it was started from after
// that path is replaced.
TEST_F(CodeSigningTest, SignedPeerProcessSatisfiesTheRequirementThroughItsOwnExecutable) {
    const fs::path program = scratch_ / "peer";
    fs::copy_file(file("team"), program);
    const fs::path pidFile = scratch_ / "peer.pid";
    ASSERT_EQ(std::system((quoted(program) + " 60 >/dev/null 2>&1 & echo $! >" + quoted(pidFile)).c_str()), 0);
    const std::int32_t pid = std::stoi(readFile(pidFile));
    struct Reaper {
        std::int32_t pid;
        ~Reaper() { [[maybe_unused]] int ignored = std::system(("kill " + std::to_string(pid) + " 2>/dev/null").c_str()); }
    } reaper{pid};

    auto signing = systemCodeSigning();
    SecCodeRef guest;
    // The shell forks before it executes the program; wait (bounded) until
    // the child runs the signed copy. This only synchronises; no time is judged.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto token = auditTokenForProcess(pid);
        ASSERT_TRUE(token);
        guest.reset();
        SecStaticCodeRef code;
        SecSigningInformation information;
        if (signing->SecCodeCopyGuestWithAttributes(nullptr, {*token}, kSecCSDefaultFlags, &guest) == errSecSuccess &&
            signing->SecCodeCopyStaticCode(guest, kSecCSDefaultFlags, &code) == errSecSuccess &&
            signing->SecCodeCopySigningInformation(code, kSecCSDefaultFlags, &information) == errSecSuccess &&
            information.mainExecutable == program.string()) {
            break;
        }
        guest.reset();
        [[maybe_unused]] const int slept = std::system("sleep 0.01");
    }
    ASSERT_NE(guest, nullptr) << "the child never ran the signed program";

    SecRequirementRef requirement;
    ASSERT_EQ(SecRequirementCreateWithString(genericRequirement(appIdentifier, team), kSecCSDefaultFlags, &requirement),
              errSecSuccess);
    EXPECT_EQ(signing->SecCodeCheckValidity(guest, kSecCSDefaultFlags, requirement), errSecSuccess);

    fs::copy_file(original_, scratch_ / "replacement");
    fs::rename(scratch_ / "replacement", program);
    EXPECT_EQ(checkFile(program, std::nullopt), errSecCSUnsigned);
    EXPECT_EQ(signing->SecCodeCheckValidity(guest, kSecCSDefaultFlags, requirement), errSecSuccess);
}

// A guest as looked up by its token, with its signing information.
struct LookedUpGuest {
    OSStatus status = errSecCSInternalError;
    SecCodeRef guest;
    SecSigningInformation information;
};

LookedUpGuest lookUpGuest(const audit_token_t& token) {
    auto signing = systemCodeSigning();
    LookedUpGuest result;
    result.status = signing->SecCodeCopyGuestWithAttributes(nullptr, {token}, kSecCSDefaultFlags, &result.guest);
    if (result.status != errSecSuccess) return result;
    SecStaticCodeRef code;
    result.status = signing->SecCodeCopyStaticCode(result.guest, kSecCSDefaultFlags, &code);
    if (result.status != errSecSuccess) return result;
    result.status = signing->SecCodeCopySigningInformation(code, kSecCSSigningInformation, &result.information);
    return result;
}

OSStatus guestValidity(const SecCodeRef& guest, const std::optional<std::string>& requirementText) {
    SecRequirementRef requirement;
    if (requirementText) {
        EXPECT_EQ(SecRequirementCreateWithString(*requirementText, kSecCSDefaultFlags, &requirement), errSecSuccess);
    }
    return systemCodeSigning()->SecCodeCheckValidity(guest, kSecCSDefaultFlags, requirement);
}

// Waits (bounded) until the process runs program. This only synchronises
// with fork and exec; no time is judged.
bool waitUntilRunning(pid_t pid, const fs::path& program) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::error_code error;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A process looked up before (and so remembered) is confirmed again on every
// lookup: after an exec under the same pid and start time it is the new program.
TEST_F(CodeSigningTest, AGuestThatExecsAnotherProgramIsFoundAsThatProgram) {
    const fs::path shell = scratch_ / "shell";
    fs::copy_file("/bin/sh", shell);
    const std::string shellIdentifier = std::string(appIdentifier) + ".shell";
    const ToolRun signing =
        runTool(scratch_, "sign --identifier " + shellIdentifier + signArguments("team", true) + " " + quoted(shell));
    ASSERT_EQ(signing.exitCode, 0) << signing.err;
    const fs::path trigger = scratch_ / "exec-now";
    const fs::path helper = file("otherIdentifier");
    testing::ChildProcess child(shell.string(),
                                {"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec \"$1\" 60", trigger.string(),
                                 helper.string()},
                                {}, scratch_.string());
    ASSERT_TRUE(waitUntilRunning(child.pid(), shell));
    const audit_token_t token = auditTokenForProcess(child.pid()).value();
    for (int lookup = 0; lookup < 2; ++lookup) {
        SCOPED_TRACE(lookup);
        const LookedUpGuest before = lookUpGuest(token);
        ASSERT_EQ(before.status, errSecSuccess);
        EXPECT_EQ(before.information.mainExecutable, shell.string());
        EXPECT_EQ(before.information.identifier, shellIdentifier);
        EXPECT_EQ(guestValidity(before.guest, genericRequirement(shellIdentifier, team)), errSecSuccess);
    }

    writeFile(trigger, "");
    ASSERT_TRUE(waitUntilRunning(child.pid(), helper));
    // The same process: the token still names it.
    ASSERT_EQ(auditTokenForProcess(child.pid()), token);
    const LookedUpGuest after = lookUpGuest(token);
    ASSERT_EQ(after.status, errSecSuccess);
    EXPECT_EQ(after.information.mainExecutable, helper.string());
    EXPECT_EQ(after.information.identifier, std::string(appIdentifier) + ".helper");
    EXPECT_EQ(guestValidity(after.guest, genericRequirement(std::string(appIdentifier) + ".helper", team)),
              errSecSuccess);
    EXPECT_EQ(guestValidity(after.guest, genericRequirement(shellIdentifier, team)), errSecCSReqFailed);
}

ActingProgram actingProgramOf(const audit_token_t& token, const fs::path& program) {
    struct stat info {};
    EXPECT_EQ(::stat(program.c_str(), &info), 0);
    return ActingProgram{audit_token_to_pid(token), audit_token_to_pidversion(token),
                         static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                         info.st_ctim.tv_sec, info.st_ctim.tv_nsec, program.string()};
}

// Bound to the program a process ran when it acted, a lookup answers for
// that program even after the process ran another one or exited, as long as
// the file is still there; a binding for another process changes nothing.
TEST_F(CodeSigningTest, AnActingProgramAnswersForTheFileThatRanThenWhateverRunsNow) {
    const fs::path trigger = scratch_ / "acting-exec-now";
    const fs::path acted = scratch_ / "acting-team";
    fs::copy_file(file("team"), acted);
    const fs::path later = file("otherIdentifier");
    const fs::path shell = scratch_ / "acting-shell";
    fs::copy_file("/bin/sh", shell);
    auto child = std::make_unique<testing::ChildProcess>(
        shell.string(), std::vector<std::string>{"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec \"$1\" 60",
                                                 trigger.string(), later.string()},
        std::vector<std::string>{}, scratch_.string());
    ASSERT_TRUE(waitUntilRunning(child->pid(), shell));
    const audit_token_t token = auditTokenForProcess(child->pid()).value();
    const ActingProgram program = actingProgramOf(token, acted);
    writeFile(trigger, "");
    ASSERT_TRUE(waitUntilRunning(child->pid(), later));

    const auto expectActed = [&](const char* when) {
        SCOPED_TRACE(when);
        const ActingProgramScope scope(&program);
        const LookedUpGuest guest = lookUpGuest(token);
        ASSERT_EQ(guest.status, errSecSuccess);
        EXPECT_EQ(guest.information.mainExecutable, acted.string());
        EXPECT_EQ(guest.information.identifier, appIdentifier);
        EXPECT_EQ(guestValidity(guest.guest, genericRequirement(appIdentifier, team)), errSecSuccess);
    };
    expectActed("running another program");
    {
        ActingProgram someoneElse = program;
        someoneElse.pidVersion += 1;
        const ActingProgramScope scope(&someoneElse);
        EXPECT_EQ(lookUpGuest(token).information.mainExecutable, later.string());
    }
    child.reset();  // killed and reaped
    expectActed("exited");
    EXPECT_EQ(lookUpGuest(token).status, errSecCSNoSuchCode) << "without the binding, an exited process has no code";

    // Touching the file's metadata does not make it another program (an
    // app could otherwise shed its identity at will); another file put at
    // its path is not the file that ran, which was kept once reached.
    fs::permissions(acted, fs::perms::owner_write, fs::perm_options::remove);
    expectActed("its metadata changed");
    fs::copy_file(later, scratch_ / "replacement");
    fs::rename(scratch_ / "replacement", acted);
    expectActed("replaced at its path");
}

// A program file the kernel named by its change time is answered for from
// what was verified of those bytes; a file changed since carries another
// stamp at its next exec and is judged afresh, and another file put at its
// path is another file.
TEST_F(CodeSigningTest, AKernelNamedFileKeepsTheVerdictOfItsBytesAndAChangedOneIsJudgedAgain) {
    const fs::path acted = scratch_ / "named-team";
    fs::copy_file(file("team"), acted);
    auto child = std::make_unique<testing::ChildProcess>(acted.string(), std::vector<std::string>{"60"},
                                                         std::vector<std::string>{}, scratch_.string());
    ASSERT_TRUE(waitUntilRunning(child->pid(), acted));
    const audit_token_t token = auditTokenForProcess(child->pid()).value();
    const ActingProgram ran = actingProgramOf(token, acted);
    child.reset();  // gone: only the kept file can answer
    // Outcomes are remembered only for files that have not changed in the
    // last two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const std::string requirement = genericRequirement(appIdentifier, team);
    const auto verdict = [&](const ActingProgram& program) {
        const ActingProgramScope scope(&program);
        const LookedUpGuest guest = lookUpGuest(token);
        if (guest.status != errSecSuccess) return guest.status;
        return guestValidity(guest.guest, requirement);
    };
    // Reached and verified, then answered again for the same stamp.
    ASSERT_EQ(verdict(ran), errSecSuccess);
    ASSERT_EQ(verdict(ran), errSecSuccess);

    // One byte of its code changed in place: a process starting it now
    // runs other bytes, under another stamp, which fail; the one that ran
    // before the change ran what verified.
    {
        std::fstream bytes(acted, std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekp(64);
        bytes.put('\x7f');
    }
    const ActingProgram changed = actingProgramOf(token, acted);
    ASSERT_NE(changed.changeNanoseconds + changed.changeSeconds * 1000000000, 
              ran.changeNanoseconds + ran.changeSeconds * 1000000000);
    EXPECT_NE(verdict(changed), errSecSuccess);
    EXPECT_EQ(verdict(ran), errSecSuccess);

    // Another file at its path: the stamp names another inode, judged as
    // what it is.
    fs::copy_file(file("otherIdentifier"), scratch_ / "named-replacement");
    fs::rename(scratch_ / "named-replacement", acted);
    const ActingProgram replaced = actingProgramOf(token, acted);
    ASSERT_NE(replaced.inode, ran.inode);
    EXPECT_EQ(verdict(replaced), errSecCSReqFailed);
}

class FixedRunners final : public ProgramRunners {
public:
    std::vector<std::int32_t> pids;
    std::vector<std::int32_t> processesRunning(const ActingProgram&) const override { return pids; }
};

// An actor that is gone, of a program whose path now leads nowhere and
// that was never reached before, is reached through another process the
// kernel says runs the very file; with none, the scope is told that the
// program's code could not be reached.
TEST_F(CodeSigningTest, AGoneActorIsReachedThroughAnotherRunnerOfItsFileOrTheScopeIsTold) {
    const fs::path folder = scratch_ / "runners";
    fs::create_directory(folder);
    fs::copy_file(file("team"), folder / "app");
    auto actor = std::make_unique<testing::ChildProcess>((folder / "app").string(), std::vector<std::string>{"60"},
                                                         std::vector<std::string>{}, scratch_.string());
    testing::ChildProcess sibling((folder / "app").string(), {"60"}, {}, scratch_.string());
    ASSERT_TRUE(waitUntilRunning(actor->pid(), folder / "app"));
    ASSERT_TRUE(waitUntilRunning(sibling.pid(), folder / "app"));
    const audit_token_t token = auditTokenForProcess(actor->pid()).value();
    const ActingProgram program = actingProgramOf(token, folder / "app");
    actor.reset();
    fs::rename(folder, scratch_ / "runners-moved");

    FixedRunners none;
    {
        const ActingProgramScope scope(&program, &none);
        EXPECT_EQ(lookUpGuest(token).status, errSecCSNoSuchCode);
        EXPECT_FALSE(scope.reached());
    }
    FixedRunners runners;
    runners.pids = {::getpid(), sibling.pid()};  // this test runs another file
    const ActingProgramScope scope(&program, &runners);
    const LookedUpGuest guest = lookUpGuest(token);
    ASSERT_EQ(guest.status, errSecSuccess);
    EXPECT_EQ(guest.information.identifier, appIdentifier);
    EXPECT_EQ(guestValidity(guest.guest, genericRequirement(appIdentifier, team)), errSecSuccess);
    EXPECT_TRUE(scope.reached());
}

// A remembered guest that has exited is gone, and a later process given its
// pid (root can choose the next pid) is never taken for it.
TEST_F(CodeSigningTest, AnExitedGuestIsNotFoundEvenWhenItsPidIsHandedOutAgain) {
    auto child = std::make_unique<testing::ChildProcess>(file("team").string(), std::vector<std::string>{"60"},
                                                         std::vector<std::string>{}, scratch_.string());
    const pid_t pid = child->pid();
    ASSERT_TRUE(waitUntilRunning(pid, file("team")));
    const audit_token_t token = auditTokenForProcess(pid).value();
    ASSERT_EQ(lookUpGuest(token).status, errSecSuccess);
    const LookedUpGuest remembered = lookUpGuest(token);
    ASSERT_EQ(remembered.status, errSecSuccess);
    EXPECT_EQ(guestValidity(remembered.guest, std::nullopt), errSecSuccess);

    child.reset();  // killed and reaped
    EXPECT_EQ(lookUpGuest(token).status, errSecCSNoSuchCode);
    EXPECT_EQ(guestValidity(remembered.guest, std::nullopt), errSecCSNoSuchCode);

    if (!std::ofstream("/proc/sys/kernel/ns_last_pid")) GTEST_SKIP() << "choosing the next pid needs root";
    // Start times are counted in clock ticks; a successor in the same tick
    // would carry the same pid version, which no token can tell apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::unique_ptr<testing::ChildProcess> successor;
    // Other processes on the machine may take the pid first; try again then.
    for (int attempt = 0; attempt < 100 && !successor; ++attempt) {
        std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
        auto candidate = std::make_unique<testing::ChildProcess>(
            file("otherTeam").string(), std::vector<std::string>{"60"}, std::vector<std::string>{}, scratch_.string());
        if (candidate->pid() == pid) successor = std::move(candidate);
    }
    if (!successor) GTEST_SKIP() << "the pid was not handed out again";
    ASSERT_TRUE(waitUntilRunning(pid, file("otherTeam")));
    const audit_token_t successorToken = auditTokenForProcess(pid).value();
    ASSERT_NE(audit_token_to_pidversion(successorToken), audit_token_to_pidversion(token));

    EXPECT_EQ(lookUpGuest(token).status, errSecCSNoSuchCode);
    EXPECT_EQ(guestValidity(remembered.guest, std::nullopt), errSecCSNoSuchCode);
    const LookedUpGuest found = lookUpGuest(successorToken);
    ASSERT_EQ(found.status, errSecSuccess);
    EXPECT_EQ(found.information.mainExecutable, file("otherTeam").string());
    EXPECT_EQ(found.information.teamIdentifier, "OTHERTEAM1");
}

}  // namespace
}  // namespace lodestar::testing
