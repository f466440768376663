// Any byte string as one WebSocket text message from a page to qxlinkd. The decoder either
// refuses it with a sentence, and the error reply built from it carries the id exactly as the
// message had it, or it yields a call that holds what the JSON said: the id, the method, every
// argument of the right type with its value unchanged, texts in UTF-8 and numbers finite. The
// call, encoded again as a page would send it, decodes to the same call, and every reply and
// progress event for it carries its id and its label back unchanged.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzTarget.h"
#include "Protocol.h"

namespace {

using nlohmann::json;
using qxbridge::Call;
using qxbridge::CallArguments;
using qxbridge::Method;

bool IsSentence(const std::string& text) { return !text.empty() && text.back() == '.'; }

// A strict dump throws on bytes that are not UTF-8.
bool IsUtf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// With exceptions off, text that is not JSON gives a discarded value, for which is_object() and
// the other type tests are false. Callers test the type before they read a member.
json Parsed(const std::string& text) { return json::parse(text, nullptr, false); }

// Doubles are compared exactly. That holds across a re-encoding because the JSON library writes
// enough digits to read the same double back.
bool SameArguments(const CallArguments& a, const CallArguments& b) {
    return a.id == b.id && a.label == b.label && a.type == b.type && a.header == b.header && a.body == b.body &&
           a.footer == b.footer && a.latitude == b.latitude && a.longitude == b.longitude && a.found == b.found;
}

// A text argument as the message had it: null stands for "" where it is allowed.
void CheckText(const json& given, const std::string& decoded, bool required) {
    // Null passes only for an optional argument; a required one must be a text, though it may be
    // empty.
    QX_FUZZ_CHECK(given.is_string() || (!required && given.is_null()),
                  "A text argument was taken from a value that is neither a text nor an allowed null.");
    QX_FUZZ_CHECK(decoded == (given.is_string() ? given.get<std::string>() : std::string()),
                  "A text argument was decoded to something other than what the message said.");
    QX_FUZZ_CHECK(IsUtf8(decoded), "A text argument was decoded to bytes that are not UTF-8.");
}

void CheckNumber(const json& given, double decoded) {
    // Whole numbers are numbers too: 5 must decode to 5.0. For integers too large for a double,
    // both sides of the last comparison go through the same rounding.
    QX_FUZZ_CHECK(given.is_number(), "A coordinate was taken from a value that is not a number.");
    QX_FUZZ_CHECK(std::isfinite(decoded), "A coordinate was decoded that is not a finite number.");
    QX_FUZZ_CHECK(decoded == given.get<double>(), "A coordinate was decoded to another value than the message's.");
}

// True and false become 1 and 0, and a whole number keeps its value, so 2 stays 2. A fraction, or
// even 1.0, must have been refused, since the parser stores it as a float.
void CheckFlag(const json& given, int decoded) {
    if (given.is_boolean()) {
        QX_FUZZ_CHECK(decoded == (given.get<bool>() ? 1 : 0), "A found flag given as true or false was misread.");
    } else {
        QX_FUZZ_CHECK(given.is_number_integer(), "A found flag was taken from a value that is not whole.");
        // Unsigned values are compared as unsigned, and a negative result is ruled out first.
        // Otherwise 18446744073709551615 would match a decoded -1, because both have the same 64
        // bits.
        const bool equal = given.is_number_unsigned() ? decoded >= 0 && static_cast<uint64_t>(decoded) == given.get<uint64_t>()
                                                      : static_cast<int64_t>(decoded) == given.get<int64_t>();
        QX_FUZZ_CHECK(equal, "A found flag was decoded to another number than the message's.");
    }
}

// The same call as a page's library would write it.
std::string Encoded(const Call& call) {
    const CallArguments& a = call.arguments;
    // The order of the values must follow the parameter order checked in the target below. Methods
    // other than these two keep the empty array.
    json params = json::array();
    if (call.method == Method::AddWaypoint)
        params = {a.latitude, a.longitude, a.label, a.body, a.found};
    else if (call.method == Method::AddGeocache)
        params = {a.id, a.label, a.latitude, a.longitude, a.type, a.header, a.body, a.footer, a.found};
    return json{{"id", call.id}, {"method", qxbridge::MethodName(call.method)}, {"params", params}}.dump();
}

// Replies are parsed again and compared as JSON values, so the way a label's quotes or control
// characters are escaped does not matter. A missing member makes at() throw, which also ends the
// run as a failure.
void CheckReplies(const Call& call) {
    const std::string& label = call.arguments.label;
    const json text = Parsed(qxbridge::ResultReply(call.id, label));
    QX_FUZZ_CHECK(text.is_object() && text.at("id") == call.id && text.at("result") == label,
                  "A text result did not carry the call's id and the text back.");
    const json number = Parsed(qxbridge::ResultReply(call.id, call.arguments.found));
    QX_FUZZ_CHECK(number.is_object() && number.at("id") == call.id && number.at("result") == call.arguments.found,
                  "A number result did not carry the call's id and the number back.");
    // The result member must be present and null; leaving it out would throw in at().
    const json empty = Parsed(qxbridge::EmptyReply(call.id));
    QX_FUZZ_CHECK(empty.is_object() && empty.at("id") == call.id && empty.at("result").is_null(),
                  "An empty result did not carry the call's id back.");
    const json started = Parsed(qxbridge::ItemStartedEvent(call.id, call.method, label));
    QX_FUZZ_CHECK(started.is_object() && started.at("id") == call.id && started.at("label") == label &&
                      started.at("method") == qxbridge::MethodName(call.method),
                  "A started event did not carry the call's id, method and label back.");
    // The body stands in as the event's message, so text from the page passes through that field
    // as well as through the label.
    const json finished = Parsed(qxbridge::ItemFinishedEvent(call.id, call.method, label, false, call.arguments.body));
    QX_FUZZ_CHECK(finished.is_object() && finished.at("id") == call.id && finished.at("label") == label &&
                      finished.at("message") == call.arguments.body && finished.at("succeeded") == false,
                  "A finished event did not carry the call's id, label and message back.");
}

}  // namespace

// The text is parsed twice, once by the decoder and once directly by the JSON library, and the
// second reading is the measure for the first. A refusal is checked together with its error reply
// and ends there. An accepted call has its id, method and arguments compared, is then encoded and
// decoded once more, and last goes through the replies.
QX_FUZZ_TARGET(bridge_message) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const qxbridge::ParsedMessage parsed = qxbridge::ParseCall(text);
    const json message = Parsed(text);

    if (!parsed.ok) {
        QX_FUZZ_CHECK(IsSentence(parsed.error), "A message was refused without a whole sentence.");
        QX_FUZZ_CHECK(IsUtf8(parsed.error), "A message was refused with a sentence that is not UTF-8.");
        const json reply = Parsed(qxbridge::ErrorReply(parsed.idJson, parsed.error));
        QX_FUZZ_CHECK(reply.is_object() && reply.at("error") == parsed.error,
                      "An error reply did not carry the refusal's sentence.");
        // A plain id comes back as the message had it (texts with bytes that are not UTF-8
        // cannot: the JSON parser refuses those messages as a whole).
        if (message.is_object() && message.contains("id") && message.at("id").is_primitive()) {
            const json& id = message.at("id");
            const json& echoed = reply.at("id");
            // The JSON library writes a number that is not finite as null, so null is the right
            // echo for such an id.
            const bool same = id.is_number_float() && !std::isfinite(id.get<double>()) ? echoed.is_null() : echoed == id;
            QX_FUZZ_CHECK(same, "An error reply did not carry the message's id back as it came.");
        } else {
            // This covers a message that is not an object, one without an id, and one whose id is
            // an array or object. The reply must still have the id member.
            QX_FUZZ_CHECK(reply.at("id").is_null(), "An error reply carried an id the message did not have.");
        }
        return;
    }

    const Call& call = parsed.call;
    QX_FUZZ_CHECK(message.is_object(), "A call was decoded from a message that is not a JSON object.");
    const json& id = message.at("id");
    QX_FUZZ_CHECK(id.is_number_integer(), "A call was decoded from a message whose id is not a whole number.");
    // Ids are signed 64-bit, so an unsigned one must fit. Without the range test,
    // 9223372036854775808 would pass as a decoded -9223372036854775808, which casts to the same
    // unsigned value.
    QX_FUZZ_CHECK(id.is_number_unsigned() ? id.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
                                                static_cast<uint64_t>(call.id) == id.get<uint64_t>()
                                          : call.id == id.get<int64_t>(),
                  "A call was decoded with another id than the message's.");
    QX_FUZZ_CHECK(message.at("method") == qxbridge::MethodName(call.method),
                  "A call was decoded as another method than the message named.");
    // Parameters that are missing or null count as an empty list.
    const json params = message.contains("params") && !message.at("params").is_null() ? message.at("params") : json::array();
    QX_FUZZ_CHECK(params.is_array(), "A call was decoded from parameters that are not an array.");
    const CallArguments& a = call.arguments;
    // Freshly constructed arguments show what a call without parameters must hold.
    const CallArguments none;
    if (call.method == Method::AddWaypoint) {
        // The count is checked before the elements are read, because indexing a constant JSON
        // array past its end is undefined.
        QX_FUZZ_CHECK(params.size() == 5, "AddWaypoint was decoded from another number of parameters than five.");
        CheckNumber(params[0], a.latitude);
        CheckNumber(params[1], a.longitude);
        CheckText(params[2], a.label, true);
        CheckText(params[3], a.body, false);
        CheckFlag(params[4], a.found);
        // Fields the method does not use must stay empty, so that nothing from the message ends up
        // in an argument it was not meant for.
        QX_FUZZ_CHECK(a.id.empty() && a.type.empty() && a.header.empty() && a.footer.empty(),
                      "AddWaypoint was decoded with arguments it does not take.");
    } else if (call.method == Method::AddGeocache) {
        // Only the id and the label are required texts; type, header, body and footer may be null
        // and then decode to empty texts.
        QX_FUZZ_CHECK(params.size() == 9, "AddGeocache was decoded from another number of parameters than nine.");
        CheckText(params[0], a.id, true);
        CheckText(params[1], a.label, true);
        CheckNumber(params[2], a.latitude);
        CheckNumber(params[3], a.longitude);
        CheckText(params[4], a.type, false);
        CheckText(params[5], a.header, false);
        CheckText(params[6], a.body, false);
        CheckText(params[7], a.footer, false);
        CheckFlag(params[8], a.found);
    } else {
        QX_FUZZ_CHECK(params.empty(), "A method without parameters was decoded from a message that gave some.");
        // This compares the coordinates and the flag too, not only the texts.
        QX_FUZZ_CHECK(SameArguments(a, none), "A method without parameters was decoded with arguments.");
    }

    // The second message can differ from the first in form: a null text is now "" and a flag of
    // true is now 1. The decoder must accept these forms too and arrive at the same call.
    const qxbridge::ParsedMessage again = qxbridge::ParseCall(Encoded(call));
    QX_FUZZ_CHECK(again.ok, "A decoded call, encoded again, was refused.");
    QX_FUZZ_CHECK(again.call.id == call.id && again.call.method == call.method &&
                      SameArguments(again.call.arguments, call.arguments),
                  "A decoded call, encoded again, decoded to another call.");
    // By now the label and body are known to be UTF-8, so they can be compared with what the
    // replies bring back.
    CheckReplies(call);
}
