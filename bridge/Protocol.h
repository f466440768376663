// The messages between a page and qxlinkd, as JSON texts over the WebSocket.
//
// Page to service:  {"id": 7, "method": "AddGeocache", "params": [...]}
//   params in the order of the scripting interface's methods; the text parameters other than
//   the required ones (AddWaypoint's label, AddGeocache's id and label) may be null for "".
// Service to page:  {"id": 7, "result": ...}        the call's result (null for none)
//                   {"id": 7, "error": "Sentence."} the call was not made (bad message)
//                   {"event": "progress", "id": 7, "state": "started"|"finished", ...}
//                   {"id": 7, "result": "Sentence.", "kind": "timedOut"}  GetNextError's answer
// Pure functions; called on the network thread (parsing) and on session workers (replies).
#ifndef QX_BRIDGE_PROTOCOL_H
#define QX_BRIDGE_PROTOCOL_H

#include <cstdint>
#include <string>

namespace qxbridge {

enum class Method {
    GetPluginVersion,
    GetErrorCount,
    GetNextError,
    AttachDevice,
    UnattachDevice,
    GetDeviceModel,
    AddWaypoint,
    AddGeocache
};

const char* MethodName(Method method);

// The arguments of AddWaypoint (latitude, longitude, label, comment as `body`, found) and
// AddGeocache (all of them), as UTF-8.
struct CallArguments {
    std::string id, label, type, header, body, footer;
    double latitude = 0, longitude = 0;
    int found = 0;
};

struct Call {
    int64_t id = 0;
    Method method = Method::GetPluginVersion;
    CallArguments arguments;
};

struct ParsedMessage {
    bool ok = false;
    Call call;
    std::string idJson = "null";  // the request's id as it came, for an error reply
    std::string error;            // a sentence when !ok
};

ParsedMessage ParseCall(const std::string& text);

std::string ResultReply(int64_t id, const std::string& text);
std::string ResultReply(int64_t id, int number);
std::string EmptyReply(int64_t id);
std::string ErrorReply(const std::string& idJson, const std::string& sentence);
std::string ItemStartedEvent(int64_t id, Method method, const std::string& label);
// `message`: the first sentence the item queued, empty when it had none.
// `kind`: what kind of failure `message` reports ("timedOut", ...; "" when there is none).
std::string ItemFinishedEvent(int64_t id, Method method, const std::string& label, bool succeeded,
                              const std::string& message, const std::string& kind = std::string());
// GetNextError's answer: the sentence, and beside it what kind of failure it reports, so that a
// page acts on the kind and never on the words.
std::string ErrorMessageReply(int64_t id, const std::string& message, const std::string& kind);

}  // namespace qxbridge

#endif
