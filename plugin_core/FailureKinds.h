// What each entry of the plugin core's error queue reports, beside its sentence: callers that
// act on a failure (qxlink sorts them, the bridge tells the page) decide by the kind, so that
// rewording a sentence can never silently change what they do. The names are the bridge's
// wire names and stay as they are. Any thread.
#ifndef QX_PLUGIN_CORE_FAILURE_KINDS_H
#define QX_PLUGIN_CORE_FAILURE_KINDS_H

namespace qxplugin {

enum class FailureKind {
    None,                // the queue is empty
    NoDeviceManager,     // the device library could not start watching for receivers
    NoDeviceFound,       // AttachDevice found no receiver that identified itself
    NoLabel,             // an add without a label; nothing was sent
    NotConnected,        // an add with no receiver attached; nothing was sent
    DeviceNotAvailable,  // the attached receiver failed or was unplugged
    CouldNotMonitor,     // the transfer's verdict could not be listened for; nothing was sent
    TimedOut,            // no verdict in time: the receiver may or may not have stored the item
    SendingFailed,       // the item could not be made into a waypoint or sent
    ReceiverRefused,     // the receiver's own Transfer Error, in its own words
    Other,               // a sentence of the adapter's own (the bridge's, say)
};

// "noDeviceFound", "timedOut", ...: stable names for the page.
const char* FailureKindName(FailureKind kind);

// The sentences a page without a receiver service hears too: the bridge's page library says
// them itself when it cannot reach the service, as a plugin without a receiver would.
extern const char* const kNoDeviceFoundMessage;  // AttachDevice found no receiver
extern const char* const kNotConnectedMessage;   // an add with no receiver attached

// The sentence the core's page-facing messages end with where a page's Help applies; a caller
// that has no Help button (a terminal) removes it and says what to do instead.
extern const char* const kHelpButtonSentence;

}  // namespace qxplugin

#endif
