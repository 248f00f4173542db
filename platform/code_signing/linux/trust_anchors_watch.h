#pragma once

// What the trust anchors are now, as an identity that requirement outcomes
// are remembered under, answered without a system call while nothing
// changed where they lie.
//
// - The anchors (a file, or a folder of .pem files) are stat'ed once, then
//   watched with inotify: their folder (their replacement, removal or
//   rename), and a folder of anchors itself (any file in it written,
//   added, removed or renamed). A thread of the watch's own reads the events
//   and moves a count; the next look-up after a change stats again.
// - A folder's own identity does not change when a file in it is written,
//   so a folder's identity carries the count of changes seen in it.
// - Where a watch cannot tell every change (the path is relative, or
//   passes through a link, or the anchors or one of a folder's .pem files
//   is a link, or no watch could be placed), every look-up stats as it
//   did before: a file's identity from its stat, a folder none (nothing is
//   remembered).
// - The identity carries the count of changes seen, so a rewrite its stat
//   cannot tell apart (the same size within one tick) still makes another.
// - A change is seen once the watch's thread has read its event, a moment
//   after the write; a look-up in that moment answers as if it came just
//   before the change. Changes no event tells of (an ancestor folder
//   renamed, a name linked later, a mount over the anchors or one of a
//   folder's files) are seen within a second: the anchors are looked at
//   again once a second, events or not, and a folder's identity carries a
//   digest of its files' names and stats.
// - In a child forked from the process the watch's thread does not run:
//   there every look-up stats.

#include <cstdint>
#include <optional>

#include "platform/code_signing/verification_cache.h"

namespace lodestar {

// The anchors at the configured path: a file's identity, FileIdentity{}
// when nothing is there (so that what appears changes it), or none when
// outcomes must not be remembered.
std::optional<FileIdentity> trustAnchorsIdentity();

// How many changes the watch has read so far (for tests waiting on one).
std::uint64_t trustAnchorsChangesSeen();

}  // namespace lodestar
