/*
 * Turns a page's JSON text into a checked call and builds the JSON texts sent back. ParseCall
 * checks the id, the method, the parameter count and then the arguments, returning at the first
 * failure with a sentence for the page. It keeps the id's JSON text early, so that ErrorReply can
 * answer even a refused message under the id it came with. The reply and event builders share no
 * state and can be called in any order.
 */
#include "Protocol.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace qxbridge {
namespace {

using nlohmann::json;

struct MethodShape {
    Method method;
    const char* name;
    size_t parameters;
};

// Serves the lookup by name, the lookup by method and the parameter count. ParseCall indexes
// params by fixed positions after checking only this count, so a count lowered here without
// changing its branch there would read past the array.
const MethodShape kMethods[] = {
    {Method::GetPluginVersion, "GetPluginVersion", 0}, {Method::GetErrorCount, "GetErrorCount", 0},
    {Method::GetNextError, "GetNextError", 0},         {Method::AttachDevice, "AttachDevice", 0},
    {Method::UnattachDevice, "UnattachDevice", 0},     {Method::GetDeviceModel, "GetDeviceModel", 0},
    {Method::AddWaypoint, "AddWaypoint", 5},           {Method::AddGeocache, "AddGeocache", 9},
};

// Thrown inside ParseCall only, caught there.
struct BadArgument {
    std::string sentence;
};

// Converts nothing: a number is refused even where a text is optional, and an optional null
// becomes an empty text.
std::string Text(const json& value, const char* what, bool required) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null() && !required) return "";
    throw BadArgument{std::string("The ") + what + " must be a text" + (required ? "." : " or null.")};
}

double Number(const json& value, const char* what) {
    if (!value.is_number()) throw BadArgument{std::string("The ") + what + " must be a number."};
    double number = value.get<double>();
    if (!std::isfinite(number)) throw BadArgument{std::string("The ") + what + " must be a finite number."};
    return number;
}

// The library stores whole numbers as signed or unsigned, and each kind is compared in its own
// type, so a huge unsigned value cannot wrap into range. For example, 2147483647 passes,
// 2147483648 reaches the throw, and so does 1.0, which is stored as a floating-point number. True
// and false count as 1 and 0.
int Integer(const json& value, const char* what) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() ? value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                                       : (value.get<int64_t>() >= std::numeric_limits<int>::min() &&
                                          value.get<int64_t>() <= std::numeric_limits<int>::max()))
            return static_cast<int>(value.get<int64_t>());
    } else if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    throw BadArgument{std::string("The ") + what + " must be a whole number of 32 bits."};
}

json EventBase(int64_t id, Method method, const char* state) {
    return json{{"event", "progress"}, {"id", id}, {"method", MethodName(method)}, {"state", state}};
}

}  // namespace

const char* MethodName(Method method) {
    for (const MethodShape& shape : kMethods)
        if (shape.method == method) return shape.name;
    return "";
}

ParsedMessage ParseCall(const std::string& text) {
    ParsedMessage parsed;
    // With exceptions turned off, a syntax error gives a discarded value instead of a throw.
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) {
        parsed.error = "The message is not valid JSON.";
        return parsed;
    }
    if (!message.is_object()) {
        parsed.error = "The message must be a JSON object with an id, a method and its params.";
        return parsed;
    }
    // The text is kept before the id is judged: an id sent as the string "7" is refused below, yet
    // idJson already holds it, quotes included.
    auto id = message.find("id");
    // Only a plain value is echoed: a nested one could be deep enough to exhaust the stack.
    if (id != message.end() && id->is_primitive())
        parsed.idJson = id->dump(-1, ' ', false, json::error_handler_t::replace);
    // An id past the largest signed 64-bit number would come back in the replies as another
    // number, which the page could take for the answer to another call.
    if (id == message.end() || !id->is_number_integer() ||
        (id->is_number_unsigned() && id->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        parsed.error = "The message must carry a whole number as its id.";
        return parsed;
    }
    parsed.call.id = id->get<int64_t>();
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) {
        parsed.error = "The message must name its method as a text.";
        return parsed;
    }
    const MethodShape* shape = nullptr;
    for (const MethodShape& candidate : kMethods)
        if (method->get<std::string>() == candidate.name) shape = &candidate;
    if (!shape) {
        parsed.error = "There is no method called " + method->dump(-1, ' ', false, json::error_handler_t::replace) + ".";
        return parsed;
    }
    parsed.call.method = shape->method;
    // Stands in for absent or null params, so a method without parameters may leave them out. It
    // is a named variable because params is a reference and must not outlive what it refers to.
    json empty = json::array();
    auto paramsAt = message.find("params");
    const json& params = paramsAt == message.end() || paramsAt->is_null() ? empty : *paramsAt;
    if (!params.is_array() || params.size() != shape->parameters) {
        parsed.error = std::string(shape->name) + " takes " + std::to_string(shape->parameters) +
                       (shape->parameters == 1 ? " parameter" : " parameters") + " as an array.";
        return parsed;
    }
    // Filled in place: when a later argument is bad, the earlier ones stay set, so the arguments
    // count only when ok is true.
    CallArguments& a = parsed.call.arguments;
    try {
        if (shape->method == Method::AddWaypoint) {
            a.latitude = Number(params[0], "latitude");
            a.longitude = Number(params[1], "longitude");
            a.label = Text(params[2], "label", true);
            a.body = Text(params[3], "comment", false);
            a.found = Integer(params[4], "found flag");
        } else if (shape->method == Method::AddGeocache) {
            a.id = Text(params[0], "geocache id", true);
            a.label = Text(params[1], "label", true);
            a.latitude = Number(params[2], "latitude");
            a.longitude = Number(params[3], "longitude");
            a.type = Text(params[4], "cache type", false);
            a.header = Text(params[5], "comment header", false);
            a.body = Text(params[6], "comment body", false);
            a.footer = Text(params[7], "comment footer", false);
            a.found = Integer(params[8], "found flag");
        }
    } catch (const BadArgument& bad) {
        parsed.error = bad.sentence;
        return parsed;
    }
    parsed.ok = true;
    return parsed;
}

std::string ResultReply(int64_t id, const std::string& text) {
    // The replace handler puts U+FFFD where the text is not valid UTF-8; the default handler would
    // throw.
    return json{{"id", id}, {"result", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Holds only numbers and fixed keys, so the default strict dump cannot meet bad UTF-8.
std::string ResultReply(int64_t id, int number) { return json{{"id", id}, {"result", number}}.dump(); }

std::string EmptyReply(int64_t id) { return json{{"id", id}, {"result", nullptr}}.dump(); }

// The id is parsed again so that it goes in as a JSON value, not as quoted text: 7 comes back as
// the number 7. Text that does not parse gives a null id.
std::string ErrorReply(const std::string& idJson, const std::string& sentence) {
    json id = json::parse(idJson, nullptr, false);
    if (id.is_discarded()) id = nullptr;
    return json{{"id", id}, {"error", sentence}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ItemStartedEvent(int64_t id, Method method, const std::string& label) {
    json event = EventBase(id, method, "started");
    event["label"] = label;
    return event.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ItemFinishedEvent(int64_t id, Method method, const std::string& label, bool succeeded,
                              const std::string& message, const std::string& kind) {
    json event = EventBase(id, method, "finished");
    event["label"] = label;
    event["succeeded"] = succeeded;
    event["message"] = message;
    // Left out rather than sent empty, so a reader must allow for the key being absent.
    if (!kind.empty()) event["kind"] = kind;
    return event.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ErrorMessageReply(int64_t id, const std::string& message, const std::string& kind) {
    json reply{{"id", id}, {"result", message}};
    if (!kind.empty()) reply["kind"] = kind;
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qxbridge
