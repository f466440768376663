#include "ScriptableObject.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include <unicode/unistr.h>

#include "BrowserFunctions.h"
#include "nsVantrelQXExchange.h"

namespace qxnetscape {

const char* const kScriptableMethodNames[8] = {
    "GetPluginVersion", "GetErrorCount", "GetNextError",   "GetDeviceModel",
    "AttachDevice",     "UnattachDevice", "AddWaypoint",   "AddGeocache"};

namespace {

enum Method {
    kGetPluginVersion,
    kGetErrorCount,
    kGetNextError,
    kGetDeviceModel,
    kAttachDevice,
    kUnattachDevice,
    kAddWaypoint,
    kAddGeocache,
    kNoMethod
};

struct ScriptableObject : NPObject {
    nsVantrelQXExchange* peer = nullptr;
};

// The method an identifier names, by the browser's own spelling of it.
Method MethodNamed(NPIdentifier name) {
    const NPNetscapeFuncs& browser = BrowserFunctions();
    if (!browser.utf8fromidentifier) return kNoMethod;
    NPUTF8* text = browser.utf8fromidentifier(name);
    if (!text) return kNoMethod;  // a number, not a name
    Method found = kNoMethod;
    for (int i = 0; i < kNoMethod; ++i) {
        if (std::strcmp(text, kScriptableMethodNames[i]) == 0) {
            found = static_cast<Method>(i);
            break;
        }
    }
    if (browser.memfree) browser.memfree(text);
    return found;
}

bool IsScriptSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Numeric text as script writes numbers (a point before the fraction, an optional sign and
// exponent, white space around), whatever the user's locale: pages often pass coordinates as
// text, and conversions that follow a German user's locale read "8.5" as 85 or stop at the
// point. from_chars reads no locale. Text that is no number, empty text included, is NaN,
// which the waypoint refuses, so that the page hears of a bad coordinate instead of getting a
// waypoint at 0.
double NumberFromText(const NPString& text) {
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    const char* begin = text.UTF8Characters;
    const char* end = begin ? begin + text.UTF8Length : begin;
    while (begin != end && IsScriptSpace(*begin)) ++begin;
    while (end != begin && IsScriptSpace(end[-1])) --end;
    if (end - begin > 1 && *begin == '+' && begin[1] != '-') ++begin;
    double value = notANumber;
    const std::from_chars_result read =
        std::from_chars(begin, end, value, std::chars_format::general);
    if (begin == end || read.ec != std::errc() || read.ptr != end || !std::isfinite(value))
        return notANumber;
    return value;
}

// A coordinate from script: an integer or a double, as script numbers arrive, or numeric text.
bool ToDouble(const NPVariant& value, double* out) {
    if (value.type == NPVariantType_Int32) {
        *out = value.value.intValue;
        return true;
    }
    if (value.type == NPVariantType_Double) {
        *out = value.value.doubleValue;
        return true;
    }
    if (value.type == NPVariantType_String) {
        *out = NumberFromText(value.value.stringValue);
        return true;
    }
    return false;
}

// A whole number that fits 32 bits; a fraction is cut towards zero, as the peer's integer
// parameter receives it from script.
bool ToInt32(const NPVariant& value, int32_t* out) {
    if (value.type == NPVariantType_Int32) {
        *out = value.value.intValue;
        return true;
    }
    if (value.type == NPVariantType_Double && std::isfinite(value.value.doubleValue) &&
        value.value.doubleValue > std::numeric_limits<int32_t>::min() - 1.0 &&
        value.value.doubleValue < std::numeric_limits<int32_t>::max() + 1.0) {
        *out = static_cast<int32_t>(value.value.doubleValue);
        return true;
    }
    return false;
}

// Text from script: a string, or when not `required` also null and undefined (no text). Told
// apart without ICU, so a call script could not have meant is refused even while ICU is unbound.
bool IsText(const NPVariant& value, bool required) {
    return value.type == NPVariantType_String ||
           (!required && (value.type == NPVariantType_Null || value.type == NPVariantType_Void));
}

// The text of a value IsText accepted.
icu::UnicodeString ToText(const NPVariant& value) {
    if (value.type != NPVariantType_String) return icu::UnicodeString();
    const NPString& s = value.value.stringValue;
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(s.UTF8Characters, static_cast<int32_t>(s.UTF8Length)));
}

// A block from the browser's allocator (NUL-terminated, as the peer makes them) handed to
// script as its string; the browser frees it when it releases the value.
void SetStringResult(char* block, NPVariant* result) {
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = block;
    result->value.stringValue.UTF8Length = static_cast<uint32_t>(std::strlen(block));
}

bool StringResult(nsresult (QX_XPCOM_CALL nsVantrelQXExchange::*method)(char**),
                  nsVantrelQXExchange* peer, NPVariant* result) {
    char* block = nullptr;
    if ((peer->*method)(&block) != NS_OK || !block) return false;
    SetStringResult(block, result);
    return true;
}

bool Invoke(ScriptableObject* object, Method method, const NPVariant* args, uint32_t count,
            NPVariant* result) {
    nsVantrelQXExchange* peer = object->peer;
    result->type = NPVariantType_Void;
    switch (method) {
    case kGetPluginVersion:
        return count == 0 && StringResult(&nsVantrelQXExchange::GetPluginVersion, peer, result);
    case kGetNextError:
        return count == 0 && StringResult(&nsVantrelQXExchange::GetNextError, peer, result);
    case kGetDeviceModel:
        return count == 0 && StringResult(&nsVantrelQXExchange::GetDeviceModel, peer, result);
    case kGetErrorCount: {
        int32_t errors = 0;
        if (count != 0 || peer->GetErrorCount(&errors) != NS_OK) return false;
        result->type = NPVariantType_Int32;
        result->value.intValue = errors;
        return true;
    }
    case kAttachDevice:
        return count == 0 && peer->AttachDevice() == NS_OK;
    case kUnattachDevice:
        return count == 0 && peer->UnattachDevice() == NS_OK;
    case kAddWaypoint: {
        double latitude = 0, longitude = 0;
        int32_t found = 0;
        if (count != 5 || !ToDouble(args[0], &latitude) || !ToDouble(args[1], &longitude) ||
            !IsText(args[2], true) || !IsText(args[3], false) || !ToInt32(args[4], &found)) {
            return false;
        }
        // With the installation broken the call is taken, as the peer's own adding takes it,
        // and the failure queued for script; no text is decoded with an ICU that is not there.
        if (!peer->BindTextLibrary()) return peer->InstallationFailed();
        return peer->AddWaypointText(latitude, longitude, ToText(args[2]), ToText(args[3]),
                                     found) == NS_OK;
    }
    case kAddGeocache: {
        double latitude = 0, longitude = 0;
        int32_t found = 0;
        if (count != 9 || !IsText(args[0], true) || !IsText(args[1], true) ||
            !ToDouble(args[2], &latitude) || !ToDouble(args[3], &longitude) ||
            !IsText(args[4], false) || !IsText(args[5], false) || !IsText(args[6], false) ||
            !IsText(args[7], false) || !ToInt32(args[8], &found)) {
            return false;
        }
        if (!peer->BindTextLibrary()) return peer->InstallationFailed();
        return peer->AddGeocacheText(ToText(args[0]), ToText(args[1]), latitude, longitude,
                                     ToText(args[4]), ToText(args[5]), ToText(args[6]),
                                     ToText(args[7]), found) == NS_OK;
    }
    case kNoMethod:
        break;
    }
    return false;
}

// The class's operations. The browser calls them through C frames of its own, which on
// 32-bit Windows an exception cannot unwind through: each one catches everything, and a
// failure is a false answer, which script sees as an exception of its own.
NPObject* Allocate(NPP, NPClass*) {
    return new (std::nothrow) ScriptableObject();
}

void Deallocate(NPObject* npobj) {
    ScriptableObject* object = static_cast<ScriptableObject*>(npobj);
    if (object->peer) object->peer->Release();
    delete object;
}

void Invalidate(NPObject*) {}

bool HasMethod(NPObject*, NPIdentifier name) {
    try {
        return MethodNamed(name) != kNoMethod;
    } catch (...) {
        return false;
    }
}

bool InvokeMethod(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t count,
                  NPVariant* result) {
    if (!result || (count > 0 && !args)) return false;
    try {
        return Invoke(static_cast<ScriptableObject*>(npobj), MethodNamed(name), args, count,
                      result);
    } catch (...) {
        return false;
    }
}

bool InvokeDefault(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }
bool HasProperty(NPObject*, NPIdentifier) { return false; }
bool GetProperty(NPObject*, NPIdentifier, NPVariant*) { return false; }
bool SetProperty(NPObject*, NPIdentifier, const NPVariant*) { return false; }
bool RemoveProperty(NPObject*, NPIdentifier) { return false; }

bool Enumerate(NPObject*, NPIdentifier** value, uint32_t* count) {
    if (value) *value = nullptr;
    if (count) *count = 0;
    return true;
}

bool Construct(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }

NPClass scriptableClass = {NP_CLASS_STRUCT_VERSION, Allocate,    Deallocate,  Invalidate,
                           HasMethod,               InvokeMethod, InvokeDefault, HasProperty,
                           GetProperty,             SetProperty, RemoveProperty, Enumerate,
                           Construct};

}  // namespace

NPObject* CreateScriptableObject(NPP instance, nsVantrelQXExchange* peer) {
    const NPNetscapeFuncs& browser = BrowserFunctions();
    if (!browser.createobject || !peer) return nullptr;
    NPObject* created = browser.createobject(instance, &scriptableClass);
    if (!created) return nullptr;
    peer->AddRef();
    static_cast<ScriptableObject*>(created)->peer = peer;
    return created;
}

}  // namespace qxnetscape
