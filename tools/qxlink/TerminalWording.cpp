/*
 * Sorts the plugin core's messages into kinds of failure and rewrites them for the command line.
 * Both functions go by the wording of the messages, so a change of wording in the core must be
 * followed here. KindOfFailure needs the text before ForTerminal has changed it.
 */
#include "TerminalWording.h"

#include <cctype>

#include "PluginDeviceObserver.h"

namespace qxlink {
namespace {

// The leading space belongs to it: removing the sentence leaves the text before it without a
// trailing blank.
const char* const kHelpButton = " Click the Help button to view troubleshooting tips.";
const char* const kCheckReceiver =
    " Check that the receiver is switched on and its cable is plugged in, run 'qxlink list' to see "
    "what the computer finds, and on Linux make sure the udev rule is installed (see the README).";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string Lower(std::string text) {
    // std::tolower is undefined for negative values, which bytes of UTF-8 text can be where char
    // is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

FailureKind KindOfFailure(const std::string& message) {
    if (message == qxplugin::kDeviceNotAvailableMessage || StartsWith(message, "Transfer failed. Not connected") ||
        StartsWith(message, "No device found"))
        return FailureKind::ReceiverGone;
    if (message.find("transfer has timed out") != std::string::npos || StartsWith(message, "Could not monitor"))
        return FailureKind::Undelivered;
    // Receivers say so in their own words; every one seen names its memory as full.
    std::string lower = Lower(message);
    if (lower.find("memory is full") != std::string::npos || lower.find("memory full") != std::string::npos)
        return FailureKind::ReceiverFull;
    // Unknown and empty messages end here, so they cost one item and do not stop the batch.
    return FailureKind::Refused;
}

std::string ForTerminal(const std::string& message, const std::string& word) {
    if (message.empty()) return "The receiver refused the " + word + " without saying why.";
    std::string text = message;
    std::size_t help = text.find(kHelpButton);
    bool pointedAtHelp = help != std::string::npos;
    if (pointedAtHelp) text.erase(help, std::string(kHelpButton).size());
    if (message == qxplugin::kDeviceNotAvailableMessage)
        return "The receiver is no longer available." + std::string(kCheckReceiver);
    if (StartsWith(message, "No device found"))
        return "No receiver was found." + std::string(kCheckReceiver);
    if (StartsWith(message, "Transfer failed. Not connected"))
        return "The " + word + " was not sent because no receiver is attached." + kCheckReceiver;
    // Comes before the help check, so such a message gets the dry-run hint and not the advice
    // about cables, even if it mentioned the Help button.
    if (StartsWith(message, "Error sending"))
        return text + " Run 'qxlink send --dry-run' to see what would be sent.";
    if (pointedAtHelp) return text + kCheckReceiver;
    return text;
}

}  // namespace qxlink
