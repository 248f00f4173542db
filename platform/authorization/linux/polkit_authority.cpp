#include "platform/authorization/linux/polkit_authority.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "platform/system/linux/process_info_internal.h"
#include "platform/system/precondition.h"

namespace lodestar {

namespace {

constexpr const char* polkitName = "org.freedesktop.PolicyKit1";
constexpr const char* authorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* authorityInterface = "org.freedesktop.PolicyKit1.Authority";
// CheckAuthorization's flag that lets polkit ask the person through an agent.
constexpr std::uint32_t allowUserInteraction = 1;

std::string errorText(int negativeErrno) { return std::strerror(-negativeErrno); }

// One question on the bus. The reply callback only records the answer:
// slots are released, and done run, after sd_bus_process has returned.
struct Call {
    PolkitAuthority::Question question;
    std::string cancellationID;
    sd_bus_slot* slot = nullptr;
    bool answered = false;
    bool cancel = false;  // polkit may still be asking the person
    AuthorizationAnswer answer;
};

AuthorizationAnswer answerFromReply(sd_bus_message* reply, const std::string& action, bool* unanswered) {
    if (sd_bus_message_is_method_error(reply, nullptr) > 0) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        const std::string name = error != nullptr && error->name != nullptr ? error->name : "";
        const std::string message = error != nullptr && error->message != nullptr ? error->message : "";
        if (name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER) {
            return {AuthorizationOutcome::noAuthority, "no polkit authority answers on the system bus"};
        }
        // polkit's words for an action no file declares: run from a build
        // tree, the package's actions are not installed.
        if (name == "org.freedesktop.PolicyKit1.Error.Failed" && message == "Action " + action + " is not registered") {
            return {AuthorizationOutcome::noAuthority, "polkit does not know the action " + action + " (its file is not installed)"};
        }
        if (name == SD_BUS_ERROR_NO_REPLY || name == SD_BUS_ERROR_TIMEOUT) {
            *unanswered = true;
            return {AuthorizationOutcome::notAuthorized, "nobody answered the authentication in time"};
        }
        return {AuthorizationOutcome::notAuthorized, "polkit failed: " + name + ": " + message};
    }
    int authorized = 0;
    int challenge = 0;
    bool dismissed = false;
    int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, "bba{ss}");
    if (r >= 0) r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
    if (r >= 0) r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{ss}");
    while (r > 0) {
        const char* key = nullptr;
        const char* value = nullptr;
        r = sd_bus_message_read(reply, "{ss}", &key, &value);
        if (r > 0 && std::strcmp(key, "polkit.dismissed") == 0) dismissed = true;
    }
    if (r < 0) return {AuthorizationOutcome::notAuthorized, "polkit's answer is unreadable (" + errorText(r) + ")"};
    if (authorized != 0) return {AuthorizationOutcome::authorized, {}};
    if (dismissed) return {AuthorizationOutcome::notAuthorized, "the authentication was dismissed"};
    if (challenge != 0) return {AuthorizationOutcome::notAuthorized, "a person must authenticate, and no authentication agent answered"};
    return {AuthorizationOutcome::notAuthorized, "polkit does not allow it"};
}

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* call = static_cast<Call*>(userdata);
    call->answer = answerFromReply(reply, call->question.action, &call->cancel);
    call->answered = true;
    return 0;
}

int appendQuestion(sd_bus_message* message, const PolkitAuthority::Question& question, const std::string& id) {
    // A unix-process subject: polkit checks that the pid still belongs to a
    // process started at that time, so a reused pid is refused.
    int r = sd_bus_message_open_container(message, SD_BUS_TYPE_STRUCT, "sa{sv}");
    if (r >= 0) r = sd_bus_message_append(message, "s", "unix-process");
    if (r >= 0) r = sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r >= 0) {
        r = sd_bus_message_append(message, "{sv}", "pid", "u", static_cast<std::uint32_t>(question.subject.pid));
    }
    if (r >= 0) r = sd_bus_message_append(message, "{sv}", "start-time", "t", question.subject.startTime);
    if (r >= 0) {
        r = sd_bus_message_append(message, "{sv}", "uid", "i", static_cast<std::int32_t>(question.subject.userID));
    }
    if (r >= 0) r = sd_bus_message_close_container(message);
    if (r >= 0) r = sd_bus_message_close_container(message);
    if (r >= 0) r = sd_bus_message_append(message, "s", question.action.c_str());
    if (r >= 0) r = sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, "{ss}");
    for (const auto& [key, value] : question.details) {
        if (r >= 0) r = sd_bus_message_append(message, "{ss}", key.c_str(), value.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(message);
    if (r >= 0) {
        r = sd_bus_message_append(message, "us", question.allowInteraction ? allowUserInteraction : 0u, id.c_str());
    }
    return r;
}

std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

struct PolkitAuthority::State {
    explicit State(PolkitAuthorityOptions chosen)
        : options(chosen), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        precondition(wake >= 0, "an eventfd for the authority's thread");
    }
    ~State() { ::close(wake); }
    void wakeUp() const {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    const PolkitAuthorityOptions options;
    const int wake;  // an eventfd: a question came, or the end
    std::mutex lock;
    std::deque<Question> incoming;
    std::size_t pending = 0;  // incoming and on the bus
    bool stopping = false;
};

namespace {

void run(const std::shared_ptr<PolkitAuthority::State>& state);

}  // namespace

PolkitAuthority::PolkitAuthority(PolkitAuthorityOptions options)
    : state_(std::make_shared<State>(options)), thread_([state = state_] { run(state); }) {}

PolkitAuthority::~PolkitAuthority() {
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
    }
    state_->wakeUp();
    // Dropped by an answer on the thread itself: it ends on its own, with
    // the state it keeps.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void PolkitAuthority::check(const ProcessSubject& subject, const std::string& action, AuthorizationDetails details,
                            std::function<void(AuthorizationAnswer)> done) {
    ask(Question{subject, action, std::move(details), true, std::move(done)});
}

void PolkitAuthority::probe(const std::string& action, std::function<void(AuthorizationAnswer)> done) {
    const auto self = ownProcessSubject();
    if (!self) {
        done({AuthorizationOutcome::notAuthorized, "this process's start time cannot be read", true});
        return;
    }
    ask(Question{*self, action, {}, false, std::move(done)});
}

void PolkitAuthority::ask(Question question) {
    {
        std::lock_guard guard(state_->lock);
        if (!state_->stopping && state_->pending < state_->options.pendingLimit) {
            ++state_->pending;
            state_->incoming.push_back(std::move(question));
            question.done = nullptr;
        }
    }
    if (question.done) {
        question.done({AuthorizationOutcome::notAuthorized, "too many authorisations are being asked for", true});
        return;
    }
    state_->wakeUp();
}

namespace {

void run(const std::shared_ptr<PolkitAuthority::State>& state) {
    using Question = PolkitAuthority::Question;
    sd_bus* bus = nullptr;
    std::map<Call*, std::unique_ptr<Call>> calls;
    std::uint64_t asked = 0;
    const PolkitAuthorityOptions& options = state->options;

    const auto answer = [&state](Question& question, AuthorizationAnswer given) {
        question.done(std::move(given));
        std::lock_guard guard(state->lock);
        --state->pending;
    };
    const auto closeBus = [&](const AuthorizationAnswer& forWaiting) {
        for (auto& [key, call] : calls) {
            sd_bus_slot_unref(call->slot);
            answer(call->question, call->answered ? call->answer : forWaiting);
        }
        calls.clear();
        if (bus != nullptr) bus = sd_bus_flush_close_unref(bus);
    };
    const auto send = [&](Question question) {
        if (bus == nullptr) {
            const int r = sd_bus_open_system(&bus);
            if (r < 0) {
                bus = nullptr;
                // Only a bus that is not there means nobody decides here;
                // any other failure (no memory, no descriptors) refuses.
                const bool absent = r == -ENOENT || r == -ECONNREFUSED;
                answer(question, {absent ? AuthorizationOutcome::noAuthority : AuthorizationOutcome::notAuthorized,
                                  "no system bus (" + errorText(r) + ")", !absent});
                return;
            }
        }
        auto call = std::make_unique<Call>();
        call->cancellationID = "lodestar-" + std::to_string(++asked);
        call->question = std::move(question);
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_method_call(bus, &message, polkitName, authorityPath, authorityInterface,
                                               "CheckAuthorization");
        if (r >= 0) r = appendQuestion(message, call->question, call->cancellationID);
        if (r >= 0) {
            const auto limit = static_cast<std::uint64_t>(options.answerLimit.count()) * 1000u;
            r = sd_bus_call_async(bus, &call->slot, message, onReply, call.get(), limit);
        }
        sd_bus_message_unref(message);
        if (r < 0) {
            answer(call->question,
                   {AuthorizationOutcome::notAuthorized, "polkit cannot be asked (" + errorText(r) + ")", true});
            return;
        }
        Call* key = call.get();
        calls.emplace(key, std::move(call));
    };
    for (;;) {
        std::deque<Question> batch;
        bool stop = false;
        {
            std::lock_guard guard(state->lock);
            batch.swap(state->incoming);
            stop = state->stopping;
        }
        if (stop) {
            const AuthorizationAnswer stopping{AuthorizationOutcome::notAuthorized, "the observer is stopping", true};
            for (Question& question : batch) answer(question, stopping);
            closeBus(stopping);
            return;
        }
        for (Question& question : batch) send(std::move(question));

        if (bus != nullptr) {
            int r = 0;
            while ((r = sd_bus_process(bus, nullptr)) > 0) {
            }
            // Answered questions are done; one polkit may still be asking
            // the person about is called off.
            for (auto entry = calls.begin(); entry != calls.end();) {
                Call& call = *entry->second;
                if (!call.answered) {
                    ++entry;
                    continue;
                }
                if (call.cancel && r >= 0) {
                    (void)sd_bus_call_method_async(bus, nullptr, polkitName, authorityPath, authorityInterface,
                                                   "CancelCheckAuthorization", nullptr, nullptr, "s",
                                                   call.cancellationID.c_str());
                }
                sd_bus_slot_unref(call.slot);
                answer(call.question, std::move(call.answer));
                entry = calls.erase(entry);
            }
            if (r < 0) {
                closeBus({AuthorizationOutcome::notAuthorized, "the system bus connection failed (" + errorText(r) + ")",
                          true});
            }
        }

        pollfd watched[2] = {{state->wake, POLLIN, 0}, {-1, 0, 0}};
        int timeout = -1;
        if (bus != nullptr) {
            watched[1].fd = sd_bus_get_fd(bus);
            const int events = sd_bus_get_events(bus);
            watched[1].events = static_cast<short>(events < 0 ? POLLIN : events);
            std::uint64_t until = 0;
            if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                const std::uint64_t now = monotonicMicroseconds();
                timeout = until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
            }
        }
        const int ready = ::poll(watched, bus != nullptr ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) precondition(false, "poll of the authority's bus");
        std::uint64_t count = 0;
        (void)!::read(state->wake, &count, sizeof count);
    }
}

}  // namespace


std::optional<ProcessSubject> ownProcessSubject() {
    const auto directory = linux_proc::ProcessDirectory::open(static_cast<std::int32_t>(::getpid()));
    if (!directory) return std::nullopt;
    const auto start = directory->startTime();
    if (!start) return std::nullopt;
    return ProcessSubject{static_cast<std::int32_t>(::getpid()), *start, static_cast<std::uint32_t>(::geteuid())};
}

}  // namespace lodestar
