/*
 * Checks how Endpoint Security notifications become observation events, and how a handler journals
 * those events and keeps delivery counts. Small process specs feed message builders; a test may
 * overwrite raw message fields before passing the message to translateMessage,
 * translateMessageInto or EndpointMessageHandler. The translation tests look at the returned event
 * alone, while the HandleMessage fixture reads results back through the journal it shares with its
 * handler. The message version matters throughout, since it decides whether parent identity and
 * sequence numbers are used at all.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/message_translation.h"
#include "platform/endpoint_security/simulated/endpoint_message_builders.h"

namespace lodestar {
namespace {

using Kind = ObservationEvent::Kind;

// Baseline process for the tests: pid 700, version 9, user 501. Several expectations below repeat
// these numbers literally, so changing one here means changing those too.
ProcessSpec shell() {
    ProcessSpec spec;
    spec.pid = 700;
    spec.pidVersion = 9;
    spec.ppid = 650;
    spec.parentPIDVersion = 4;
    spec.euid = 501;
    spec.executable = "/bin/zsh";
    return spec;
}

// Keeps the pid and parent of shell(), because an exec replaces the image inside the same process.
// The exec test relies on this when it compares the two pids.
ProcessSpec ls() {
    ProcessSpec spec = shell();
    spec.executable = "/bin/ls";
    spec.signingID = "com.example.ls";
    return spec;
}

TEST(TranslateMessage, ExecRecordsTheNewImageWithTheOldAsRelated) {
    const auto m = makeExecMessage(shell(), ls());
    const auto event = translateMessage(*m->get());
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, Kind::execution);
    // A translated event has id 0 until it is journalled; the HandleMessage tests see the first
    // appended event come back with id 1.
    EXPECT_EQ(event->id, 0u);
    EXPECT_EQ(event->process.executable, "/bin/ls");
    ASSERT_TRUE(event->relatedProcess);
    EXPECT_EQ(event->relatedProcess->executable, "/bin/zsh");
    EXPECT_EQ(event->process.pid, event->relatedProcess->pid);
    EXPECT_EQ(event->timestamp, Date::fromUnixSeconds(1'790'000'000.25));
    // An exec leaves the file path unset, as the executable already sits in the process record.
    EXPECT_FALSE(event->path);
}

// For a fork the acting process is the parent and the related one is the child, the reverse of
// reading the event as being about the new process. An exit has no second process.
TEST(TranslateMessage, ForkAndExit) {
    ProcessSpec child = shell();
    child.pid = 701;
    child.ppid = 700;
    const auto fork = translateMessage(*makeForkMessage(shell(), child)->get());
    ASSERT_TRUE(fork);
    EXPECT_EQ(fork->kind, Kind::fork);
    EXPECT_EQ(fork->process.pid, 700);
    ASSERT_TRUE(fork->relatedProcess);
    EXPECT_EQ(fork->relatedProcess->pid, 701);
    EXPECT_EQ(fork->relatedProcess->parentPID, fork->process.pid);

    // The wait status is kept raw and not decoded: 256 is how wait encodes exit code 1, and it
    // must come out as 256. The 0 case shows that a successful exit still records a status.
    for (const int stat : {256, 0}) {
        const auto exit = translateMessage(*makeExitMessage(shell(), stat)->get());
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->kind, Kind::exit);
        EXPECT_EQ(exit->exitStatus, stat);
        EXPECT_FALSE(exit->relatedProcess);
    }
}

// Runs file messages through translation and compares kind, path and destination. A rename counts
// when either end lies in a startup location, and the recorded text is the path as delivered, not
// its standardised form: "/Library//LaunchAgents/./c.plist" keeps its double slash and dot. The
// dot-dot case joins to "/Library/LaunchAgents/..", which standardises to "/Library" and so yields
// nothing.
TEST(TranslateMessage, FileEventsBecomePersistenceEventsOnlyInStartupLocations) {
    const ProcessSpec root = [] {
        ProcessSpec spec = shell();
        spec.euid = 0;
        return spec;
    }();
    struct Case {
        const char* name;
        MessagePointer message;
        // No value means that no event is expected; path and destination are then not looked at.
        std::optional<Kind> kind;
        const char* path;
        // Null means that the event must have no destination, which holds for the expected events
        // other than renames.
        const char* destination;
    };
    const Case cases[] = {
        {"close unmodified", makeCloseMessage(root, "/Library/LaunchDaemons/x.plist", false), std::nullopt, "", ""},
        {"close modified", makeCloseMessage(root, "/Library/LaunchDaemons/x.plist", true), Kind::persistenceModified,
         "/Library/LaunchDaemons/x.plist", nullptr},
        {"create new path", makeCreateNewPathMessage(root, "/Library/LaunchAgents", "a.plist"),
         Kind::persistenceCreated, "/Library/LaunchAgents/a.plist", nullptr},
        {"create existing", makeCreateMessage(root, "/Library/StartupItems/b"), Kind::persistenceCreated,
         "/Library/StartupItems/b", nullptr},
        {"create elsewhere", makeCreateMessage(root, "/tmp/b"), std::nullopt, "", ""},
        {"rename into", makeRenameNewPathMessage(root, "/tmp/a.plist", "/Library/LaunchDaemons", "a.plist"),
         Kind::persistenceRenamed, "/tmp/a.plist", "/Library/LaunchDaemons/a.plist"},
        {"rename back out", makeRenameMessage(root, "/Library/LaunchDaemons/a.plist", "/tmp/a.plist"),
         Kind::persistenceRenamed, "/Library/LaunchDaemons/a.plist", "/tmp/a.plist"},
        {"rename elsewhere", makeRenameMessage(root, "/tmp/a", "/tmp/b"), std::nullopt, "", ""},
        {"unlink user agent", makeUnlinkMessage(shell(), "/Users/alice/Library/LaunchAgents/x.plist"),
         Kind::persistenceDeleted, "/Users/alice/Library/LaunchAgents/x.plist", nullptr},
        {"unlink document", makeUnlinkMessage(shell(), "/Users/alice/Documents/x.plist"), std::nullopt, "", ""},
        {"dot-dot escape", makeCreateNewPathMessage(root, "/Library/LaunchAgents", ".."), std::nullopt, "", ""},
        {"non-canonical inside", makeCreateMessage(root, "/Library//LaunchAgents/./c.plist"), Kind::persistenceCreated,
         "/Library//LaunchAgents/./c.plist", nullptr},
    };
    for (const auto& c : cases) {
        const auto event = translateMessage(*c.message->get());
        // Presence is asserted first, so that the dereferences of event and c.kind below cannot
        // touch an empty optional.
        ASSERT_EQ(event.has_value(), c.kind.has_value()) << c.name;
        if (!event) continue;
        EXPECT_EQ(event->kind, *c.kind) << c.name;
        EXPECT_EQ(event->path, std::string(c.path)) << c.name;
        EXPECT_EQ(event->destinationPath.has_value(), c.destination != nullptr) << c.name;
        if (c.destination != nullptr) {
            EXPECT_EQ(*event->destinationPath, c.destination) << c.name;
        }
    }
}

// Translates each ordered pair of messages into one reused event and compares the second result
// with a fresh translation. With 11 messages this gives 121 pairs, including each message after
// itself. A field left over from the first message, such as the destination of a rename seen
// before an unlink, would make the comparison fail.
TEST(TranslateMessage, IntoAnEventLeftByAnyTranslationGivesTheSameEventAsAlone) {
    ProcessSpec root = shell();
    root.euid = 0;
    // The list mixes events with different optional fields set, a path over 600 bytes long that
    // shorter paths then have to replace completely, and messages that yield nothing at different
    // stages.
    std::vector<MessagePointer> messages = {
        makeExecMessage(shell(), ls()),
        makeForkMessage(shell(), ls()),
        makeExitMessage(ls(), 256),
        makeCreateNewPathMessage(root, "/Library/LaunchAgents", "a.plist"),
        makeCloseMessage(root, "/Library/LaunchDaemons/" + std::string(600, 'd') + ".plist", true),
        makeRenameMessage(root, "/tmp/a.plist", "/Library/LaunchDaemons/a.plist"),
        makeUnlinkMessage(shell(), "/Users/alice/Library/LaunchAgents/x.plist"),
        makeUnlinkMessage(shell(), "/tmp/x"),                                 // nothing: the prefilter refuses it
        makeCreateNewPathMessage(root, "/Library/LaunchAgents", ".."),        // nothing, after its text is made
        makeRenameMessage(root, "/tmp/a", "/tmp/b"),                          // nothing
    };
    auto olderVersion = makeForkMessage(ls(), shell());
    // Translating this after a newer message shows that a parent version left in the reused event
    // is cleared and not merely skipped.
    olderVersion->message().version = 3;  // no parent identity token
    messages.push_back(olderVersion);

    // Carried through every translation, recorded or not, as the handler's is.
    ObservationEvent reused;
    for (std::size_t before = 0; before < messages.size(); ++before) {
        for (std::size_t after = 0; after < messages.size(); ++after) {
            translateMessageInto(*messages[before]->get(), reused);
            const std::optional<ObservationEvent> alone = translateMessage(*messages[after]->get());
            // The return value must agree with the fresh translation even when nothing is
            // recorded. In that case the contents of reused are not compared, so callers may rely
            // on them only after a true result.
            ASSERT_EQ(translateMessageInto(*messages[after]->get(), reused), alone.has_value())
                << before << ", " << after;
            if (alone) {
                EXPECT_EQ(reused, *alone) << before << ", " << after;
            }
        }
    }
}

// Covers refusals that do not depend on the path: the create below names a file inside a startup
// location and is still dropped because of its destination type.
TEST(TranslateMessage, OtherDestinationTypesAndDeniedOperationsYieldNothing) {
    auto create = makeCreateMessage(shell(), "/Library/LaunchAgents/a.plist");
    create->message().event.create.destination_type = static_cast<es_destination_type_t>(7);
    EXPECT_FALSE(translateMessage(*create->get()));

    auto denied = makeExecMessage(shell(), ls());
    denied->message().action.notify.result.auth = ES_AUTH_RESULT_DENY;
    EXPECT_FALSE(translateMessage(*denied->get()));

    // The result is a union whose meaning depends on result_type. Here the flags word holds the
    // same number as a denial, yet the event must be kept, so translation has to check the type
    // before reading the value as an authorisation result.
    auto flags = makeExecMessage(shell(), ls());
    flags->message().action.notify.result_type = ES_RESULT_TYPE_FLAGS;
    flags->message().action.notify.result.flags = ES_AUTH_RESULT_DENY;
    EXPECT_TRUE(translateMessage(*flags->get()));
}

TEST(MakeObservedProcess, FillsEveryMemberFromTheMessage) {
    ProcessSpec spec = ls();
    // Distinct bytes reveal a wrong order or a lost leading zero: byte 10 must print as "0a" and
    // byte 19 as "13", giving 40 lowercase digits in all.
    for (std::uint8_t i = 0; i < 20; ++i) spec.cdhash[i] = i;
    spec.teamID = "ABCDE12345";
    spec.codesigningFlags = 0x1234'5678;
    spec.platformBinary = false;
    spec.pathTruncated = true;
    BuiltMessage storage;
    const es_process_t* process = storage.process(spec);

    // The version is passed separately because the process structure does not tell which of its
    // fields are valid.
    const ObservedProcess v4 = makeObservedProcess(*process, 4);
    EXPECT_EQ(v4.pid, 700);
    EXPECT_EQ(v4.pidVersion, 9u);
    EXPECT_EQ(v4.parentPID, 650);
    EXPECT_EQ(v4.parentPIDVersion, 4u);
    EXPECT_EQ(v4.userID, 501u);
    EXPECT_EQ(v4.executable, "/bin/ls");
    EXPECT_TRUE(v4.pathTruncated);
    EXPECT_EQ(v4.signingID, "com.example.ls");
    EXPECT_EQ(v4.teamID, "ABCDE12345");
    EXPECT_EQ(v4.cdHash, "000102030405060708090a0b0c0d0e0f10111213");
    EXPECT_EQ(v4.codeSigningFlags, 0x1234'5678u);
    EXPECT_FALSE(v4.platformBinary);

    // The same structure still holds parent version 4, but below message version 4 that field must
    // be reported as absent, whatever it contains.
    EXPECT_FALSE(makeObservedProcess(*process, 3).parentPIDVersion);
    EXPECT_FALSE(makeObservedProcess(*process, 1).parentPIDVersion);
}

// The limit counts input bytes, and the cut comes before ill-formed bytes are replaced. The text
// returned can therefore be longer than 4096 bytes, and buffers sized from the limit must allow
// for it.
TEST(TextFromToken, CutsAtTheLimitAndReplacesIllFormedBytes) {
    BuiltMessage storage;
    const std::string longPath = "/" + std::string(4999, 'p');
    EXPECT_EQ(textFromToken(storage.token(longPath)), longPath.substr(0, 4096));

    // A two-byte character straddling byte 4096 leaves a replacement character.
    const std::string straddling = std::string(4095, 'a') + "\xC3\xA9" + "tail";
    // Bytes 1 to 4095 are letters and byte 4096 is the lead byte C3, whose partner A9 is cut off.
    // The lone C3 becomes the three bytes EF BF BD, so the result is 4098 bytes long.
    EXPECT_EQ(textFromToken(storage.token(straddling)), std::string(4095, 'a') + "\xEF\xBF\xBD");

    EXPECT_EQ(textFromToken(storage.token("ok\xFF" "x")), "ok\xEF\xBF\xBDx");
    EXPECT_EQ(textFromToken(storage.token("")), "");
    // A null data pointer gives empty text even when the length claims 5 bytes, so the pointer
    // must be tested before the length is used.
    EXPECT_EQ(textFromToken(es_string_token_t{5, nullptr}), "");
}

// Moves one non-ASCII sequence through every position of a 20-byte ASCII run. Code that skips
// ASCII several bytes at a time could miss a byte at some offsets only, which a single fixed
// position would not show.
TEST(TextFromToken, FindsEachNonAsciiSequenceWhereverItFallsInALongRun) {
    BuiltMessage storage;
    for (std::size_t at = 0; at < 20; ++at) {
        std::string illFormed(20, 'a');
        illFormed[at] = '\xFF';
        std::string replaced(20, 'a');
        replaced.replace(at, 1, "\xEF\xBF\xBD");
        EXPECT_EQ(textFromToken(storage.token(illFormed)), replaced) << "at " << at;

        // A valid two-byte character must pass unchanged at the same offsets, including at the
        // very start of the text.
        const std::string wellFormed = std::string(at, 'a') + "\xC3\xA9" + std::string(20 - at, 'a');
        EXPECT_EQ(textFromToken(storage.token(wellFormed)), wellFormed) << "at " << at;
    }
}

TEST(TranslateMessage, NewPathMayReachTwoLimitsPlusSeparator) {
    const std::string directory = "/Users/" + std::string(5000, 'u');
    const auto m = makeCreateNewPathMessage(shell(), directory, std::string(5000, 'n'));
    // Cut at 4096 the directory no longer reaches a startup location: no event,
    // but the translation must not fail on the sizes.
    EXPECT_FALSE(translateMessage(*m->get()));
    const std::string agents = "/Users/bob/Library/LaunchAgents";
    const auto inside = makeCreateNewPathMessage(shell(), agents, std::string(5000, 'n'));
    const auto event = translateMessage(*inside->get());
    ASSERT_TRUE(event);
    // Directory and name are each cut on their own, not the joined path: 31 bytes of directory,
    // one separator and 4096 bytes of name make 4128.
    EXPECT_EQ(event->path->size(), agents.size() + 1 + 4096);
}

// Gives each test a fresh journal and handler driven by a manual clock, so lag can be stated
// exactly.
class HandleMessage : public ::testing::Test {
protected:
    // The declaration order matters: members are initialised from top to bottom, the journal takes
    // the clock, and the handler takes both.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromUnixSeconds(1'790'000'000.0));
    std::shared_ptr<ObservationJournal> journal = std::make_shared<ObservationJournal>(64, clock);
    EndpointMessageHandler handler{journal, clock};

    EndpointDiagnostics diagnostics() { return journal->diagnostics().captureDiagnostics(clock->now()).diagnostics; }
};

// The unlink in "/tmp" adds no event to the journal, yet it counts as a callback and gets its own
// entry in the per-type figures. Counting must therefore happen whether or not translation yields
// something.
TEST_F(HandleMessage, AppendsAndRecordsEveryNotification) {
    clock->setUptimeNanoseconds(5'000'000'000 + 1'500);  // 1.5 µs after the kernel stamp
    auto exec = makeExecMessage(shell(), ls());
    exec->message().seq_num = 10;
    // The global numbers 100 and 101 follow each other across two event types, so nothing is
    // missing. The per-type numbers 10 and 13 belong to separate series and are not compared.
    exec->message().global_seq_num = 100;
    handler.handleMessage(*exec->get());

    auto ignored = makeUnlinkMessage(shell(), "/tmp/x");
    ignored->message().seq_num = 13;  // the first number of a type is its baseline
    ignored->message().global_seq_num = 101;
    handler.handleMessage(*ignored->get());

    const ObservationSnapshot s = journal->snapshot(0, 501, 128);
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].id, 1u);
    const EndpointDiagnostics d = diagnostics();
    EXPECT_EQ(d.callbackCount, 2u);
    EXPECT_EQ(d.deliveryLagMaxNanoseconds, 1'500u);
    EXPECT_TRUE(d.globalSequenceAvailable);
    EXPECT_EQ(d.globalSequenceMissing, 0u);
    ASSERT_EQ(d.eventTypes.size(), 2u);
    EXPECT_EQ(d.eventTypes[0].type, ES_EVENT_TYPE_NOTIFY_EXEC);
    EXPECT_EQ(d.eventTypes[1].type, ES_EVENT_TYPE_NOTIFY_UNLINK);
    EXPECT_EQ(d.eventTypes[1].received, 1u);
}

TEST_F(HandleMessage, UsesSequenceNumbersByMessageVersion) {
    // The step from 1 to 5 would mean three lost messages, but version 1 has no valid sequence
    // number, so the gap must not be counted.
    for (std::uint64_t seq : {1u, 5u}) {
        auto m = makeExitMessage(shell(), 0);
        m->message().version = 1;
        m->message().seq_num = seq;
        handler.handleMessage(*m->get());
    }
    EXPECT_FALSE(diagnostics().sequenceAvailable);
    EXPECT_EQ(diagnostics().eventTypes.at(0).missing, 0u);

    // Forks start a series of their own: 1 is the baseline and 5 reveals that 2, 3 and 4 are
    // missing, hence three dropped events. The global numbers 100 and 500 also leave a gap, which
    // is ignored at this version.
    for (std::uint64_t seq : {1u, 5u}) {
        auto m = makeForkMessage(shell(), shell());
        m->message().version = 3;
        m->message().seq_num = seq;
        m->message().global_seq_num = seq * 100;
        handler.handleMessage(*m->get());
    }
    const EndpointDiagnostics d = diagnostics();
    EXPECT_TRUE(d.sequenceAvailable);
    EXPECT_FALSE(d.globalSequenceAvailable);  // version 3 carries no global number
    EXPECT_EQ(d.globalSequenceMissing, 0u);
    EXPECT_EQ(journal->snapshot(0, 501, 128).kernelDroppedEvents, 3u);
    const auto fork = journal->snapshot(0, 501, 128).events.back();
    EXPECT_FALSE(fork.process.parentPIDVersion);
}

TEST_F(HandleMessage, LagIsZeroBeforeTheKernelStampAndTimebaseApplies) {
    clock->setTimebase(125, 3);
    // A second handler is built after the timebase changes, because the fixture's own was
    // constructed under the earlier one.
    EndpointMessageHandler scaled{journal, clock};
    EXPECT_DOUBLE_EQ(scaled.timebaseRatio(), 125.0 / 3.0);
    clock->setUptimeNanoseconds(1'000);
    auto early = makeExitMessage(shell(), 0);
    early->message().mach_time = 1'000'000;  // stamped after the handler started
    scaled.handleMessage(*early->get());
    // The stamp lies ahead of the clock, so a plain unsigned subtraction would wrap round to an
    // enormous lag and spoil the recorded maximum for good.
    EXPECT_EQ(diagnostics().deliveryLagMaxNanoseconds, 0u);

    // One tick is 125/3 ns, so 125,000 ns is 3000 ticks. Subtracting the stamp of 600 leaves 2400
    // ticks, and 2400 * 125 / 3 is 100,000 ns.
    clock->setUptimeNanoseconds(125'000);  // 3000 ticks
    auto late = makeExitMessage(shell(), 0);
    late->message().mach_time = 600;  // 2400 ticks behind: 100,000 ns
    scaled.handleMessage(*late->get());
    EXPECT_EQ(diagnostics().deliveryLagMaxNanoseconds, 100'000u);
}

// Separates two kinds of message that add no event: an authorisation request is dropped before any
// counting, whereas a notification of a denied operation still counts as a delivered callback.
TEST_F(HandleMessage, IgnoresAuthorisationMessagesAndCountsDenials) {
    auto auth = makeExecMessage(shell(), ls());
    auth->message().action_type = ES_ACTION_TYPE_AUTH;
    handler.handleMessage(*auth->get());
    EXPECT_EQ(diagnostics().callbackCount, 0u);

    auto denied = makeExecMessage(shell(), ls());
    denied->message().action.notify.result.auth = ES_AUTH_RESULT_DENY;
    handler.handleMessage(*denied->get());
    EXPECT_EQ(diagnostics().callbackCount, 1u);
    EXPECT_TRUE(journal->snapshot(0, 501, 128).events.empty());
}

}  // namespace
}  // namespace lodestar
