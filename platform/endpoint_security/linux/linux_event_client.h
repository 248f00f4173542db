#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/endpoint_security/endpoint_security.h"
#include "platform/endpoint_security/event_selection.h"
#include "platform/endpoint_security/linux/fanotify_source.h"
#include "platform/endpoint_security/linux/kernel_time.h"
#include "platform/endpoint_security/linux/linux_startup_location_table.h"
#include "platform/endpoint_security/linux/owned_message.h"
#include "platform/endpoint_security/linux/process_table.h"

namespace lodestar {

// What every Linux event client shares, whichever kernel source feeds it:
// the selection the observer sets, the sequence numbers with their honest
// gaps, the time stamps, and file events from fanotify.
class LinuxEventClient : public es_client_t {
public:
    // Selection, changed from the main thread while the reader applies it.
    void subscribe(const es_event_type_t* events, std::uint32_t count);
    void unmuteAll();
    void mute(const char* path, const es_event_type_t* events, std::size_t count);
    void invert();
    bool inverted() const;

protected:
    // locations: the table the observer's selection is made from, whose
    // later additions (a new home's locations) the selection follows.
    LinuxEventClient(es_handler_block_t handler, std::shared_ptr<const Clock> clock,
                     std::shared_ptr<const LinuxStartupLocationTable> locations);

    bool selected(es_event_type_t type, const std::vector<std::string>& targets) const;
    // A notification of type stamped with the kernel's monotonic time.
    std::unique_ptr<OwnedMessage> newMessage(es_event_type_t type, std::uint64_t monotonicNanoseconds);
    // Gives a selected message its per-type and global sequence numbers;
    // lossBefore messages went missing just before it, and show as a gap.
    void number(OwnedMessage& message, std::uint64_t lossBefore);
    // A create, close-after-write, rename or unlink as a message whose actor
    // comes from table; nothing when the selection drops it (before anything
    // is built, as most file events are nowhere near a startup location).
    std::unique_ptr<OwnedMessage> fileMessage(const FileSystemEvent& event, ProcessTable& table);
    // Brings a selected file event's actor up to date, for a source that
    // does not follow credential changes as they happen.
    virtual void refreshActor(ProcessEntry&) {}

    const es_handler_block_t handler_;
    const std::shared_ptr<const Clock> clock_;
    KernelTimeConverter time_;  // reader thread only

private:
    // Adds the table's new target prefixes to every event type whose muted
    // prefixes hold all of its earlier ones: a selection made from the
    // table follows it; one made otherwise is left as it was set.
    void followLocations();

    const std::shared_ptr<const LinuxStartupLocationTable> locations_;
    mutable std::mutex selectionLock_;
    EventSelection selection_;
    // Reader thread only: the table as the selection last followed it.
    std::uint64_t followedGeneration_ = 0;
    std::vector<std::string> followedPrefixes_;

    // Reader thread only.
    std::map<es_event_type_t, std::uint64_t> sequences_;
    std::uint64_t globalSequence_ = 0;
};

}  // namespace lodestar
