#include "ScriptableObject.h"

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

// A number from script: an integer or a double, as script numbers arrive.
bool ToDouble(const NPVariant& value, double* out) {
    if (value.type == NPVariantType_Int32) {
        *out = value.value.intValue;
        return true;
    }
    if (value.type == NPVariantType_Double) {
        *out = value.value.doubleValue;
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

// Text from script. Null and undefined are no text; `required` text must be a string.
bool ToText(const NPVariant& value, bool required, icu::UnicodeString* out) {
    if (value.type == NPVariantType_String) {
        const NPString& s = value.value.stringValue;
        *out = icu::UnicodeString::fromUTF8(
            icu::StringPiece(s.UTF8Characters, static_cast<int32_t>(s.UTF8Length)));
        return true;
    }
    if (!required && (value.type == NPVariantType_Null || value.type == NPVariantType_Void)) {
        out->remove();
        return true;
    }
    return false;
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
        icu::UnicodeString label, cmt;
        if (count != 5 || !ToDouble(args[0], &latitude) || !ToDouble(args[1], &longitude) ||
            !ToText(args[2], true, &label) || !ToText(args[3], false, &cmt) ||
            !ToInt32(args[4], &found)) {
            return false;
        }
        return peer->AddWaypointText(latitude, longitude, label, cmt, found) == NS_OK;
    }
    case kAddGeocache: {
        double latitude = 0, longitude = 0;
        int32_t found = 0;
        icu::UnicodeString id, label, type, header, body, footer;
        if (count != 9 || !ToText(args[0], true, &id) || !ToText(args[1], true, &label) ||
            !ToDouble(args[2], &latitude) || !ToDouble(args[3], &longitude) ||
            !ToText(args[4], false, &type) || !ToText(args[5], false, &header) ||
            !ToText(args[6], false, &body) || !ToText(args[7], false, &footer) ||
            !ToInt32(args[8], &found)) {
            return false;
        }
        return peer->AddGeocacheText(id, label, latitude, longitude, type, header, body, footer,
                                     found) == NS_OK;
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
