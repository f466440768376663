// The plugin core's messages as a terminal user should read them. The core writes for a web
// page ("Click the Help button ..."); qxlink says what to do at the command line instead, and
// tells which failures end a batch because every later item would meet them too.
#ifndef QX_TOOLS_QXLINK_TERMINAL_WORDING_H
#define QX_TOOLS_QXLINK_TERMINAL_WORDING_H

#include <string>

#include "FailureKinds.h"

namespace qxlink {

// `message` is one entry of the core's error queue and `coreKind` what the core says it
// reports; `word` is "geocache" or "waypoint". An empty message (a receiver's Transfer Error
// without text) gets a sentence of its own.
std::string ForTerminal(qxplugin::FailureKind coreKind, const std::string& message, const std::string& word);

enum class FailureKind {
    Refused,      // this item only: the core or the receiver turned it down
    Undelivered,  // this item could not be delivered (a time-out); the next may be
    ReceiverGone, // unplugged or failed: every later item would fail the same way
    ReceiverFull, // the receiver's memory is full: every later new item would be refused
};

// What a failure of the core's error queue means for the batch. Only the receiver's own words
// (a Transfer Error's text) are read, since nothing else says that its memory is full.
FailureKind KindOfFailure(qxplugin::FailureKind coreKind, const std::string& message);

}  // namespace qxlink

#endif
