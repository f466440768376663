#include "FailureKinds.h"

namespace qxplugin {

const char* const kHelpButtonSentence = " Click the Help button to view troubleshooting tips.";
const char* const kNoDeviceFoundMessage = "No device found. Click the Help button to view troubleshooting tips.";
const char* const kNotConnectedMessage =
    "Transfer failed. Not connected to a device. Click the Help button to view troubleshooting tips.";

const char* FailureKindName(FailureKind kind) {
    switch (kind) {
    case FailureKind::None: return "none";
    case FailureKind::NoDeviceManager: return "noDeviceManager";
    case FailureKind::NoDeviceFound: return "noDeviceFound";
    case FailureKind::NoLabel: return "noLabel";
    case FailureKind::NotConnected: return "notConnected";
    case FailureKind::DeviceNotAvailable: return "deviceNotAvailable";
    case FailureKind::CouldNotMonitor: return "couldNotMonitor";
    case FailureKind::TimedOut: return "timedOut";
    case FailureKind::SendingFailed: return "sendingFailed";
    case FailureKind::ReceiverRefused: return "receiverRefused";
    case FailureKind::Other: return "other";
    }
    return "other";
}

}  // namespace qxplugin
