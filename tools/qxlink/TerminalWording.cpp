/*
 * Rewords the core's failure messages for the command line and sorts failures by what they mean
 * for the rest of a batch. Both functions go mainly by the core's kind; the text is searched only
 * for a full memory and for the help sentence. They keep no state and can be called in either
 * order for the same entry.
 */
#include "TerminalWording.h"

#include <cctype>


namespace qxlink {
namespace {

// Starts with a space because it is appended to a finished sentence.
const char* const kCheckReceiver =
    " Check that the receiver is switched on and its cable is plugged in, run 'qxlink list' to see "
    "what the computer finds, and on Linux make sure the udev rule is installed (see the README).";

std::string Lower(std::string text) {
    // The cast to unsigned char is needed: std::tolower is undefined for the negative values that
    // bytes above 127 have where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

FailureKind KindOfFailure(qxplugin::FailureKind coreKind, const std::string& message) {
    using Core = qxplugin::FailureKind;
    switch (coreKind) {
    case Core::DeviceNotAvailable:
    case Core::NotConnected:
    case Core::NoDeviceFound:
    case Core::NoDeviceManager:
        return FailureKind::ReceiverGone;
    // The batch goes on after these, but the item counts as failed, not refused.
    case Core::TimedOut:
    case Core::CouldNotMonitor:
        return FailureKind::Undelivered;
    case Core::ReceiverRefused: {
        // Receivers say so in their own words; every one seen names its memory as full.
        const std::string lower = Lower(message);
        if (lower.find("memory is full") != std::string::npos || lower.find("memory full") != std::string::npos)
            return FailureKind::ReceiverFull;
        return FailureKind::Refused;
    }
    case Core::None:
    case Core::NoLabel:
    case Core::SendingFailed:
    case Core::Other:
        break;
    }
    return FailureKind::Refused;
}

std::string ForTerminal(qxplugin::FailureKind coreKind, const std::string& message, const std::string& word) {
    using Core = qxplugin::FailureKind;
    // Comes before the switch, so an empty message gets this sentence whatever its kind.
    if (message.empty()) return "The receiver refused the " + word + " without saying why.";
    std::string text = message;
    const std::string help(qxplugin::kHelpButtonSentence);
    std::size_t at = text.find(help);
    bool pointedAtHelp = at != std::string::npos;
    // Cut out before the switch, so that the SendingFailed text loses the sentence as well.
    if (pointedAtHelp) text.erase(at, help.size());
    switch (coreKind) {
    case Core::DeviceNotAvailable:
        return "The receiver is no longer available." + std::string(kCheckReceiver);
    case Core::NoDeviceFound:
        return "No receiver was found." + std::string(kCheckReceiver);
    case Core::NotConnected:
        return "The " + word + " was not sent because no receiver is attached." + kCheckReceiver;
    case Core::SendingFailed:
        return text + " Run 'qxlink send --dry-run' to see what would be sent.";
    default:
        break;
    }
    if (pointedAtHelp) return text + kCheckReceiver;
    return text;
}

}  // namespace qxlink
