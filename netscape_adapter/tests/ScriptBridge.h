// The browser's half of the script bridge, as a test driver plays it: interned identifiers,
// objects made through the plugin's class and counted, values released as the browser
// releases them, and script's calls by name. Blocks come from and go back to the browser
// allocator the table already carries. Platform-neutral; one thread.
#ifndef QX_NETSCAPE_TESTS_SCRIPT_BRIDGE_H
#define QX_NETSCAPE_TESTS_SCRIPT_BRIDGE_H

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NpApi.h"

namespace driver {

class ScriptBridge {
public:
    // Adds the bridge's entries to a table whose allocator is already set.
    static void Fill(NPNetscapeFuncs& table) {
        alloc_ = table.memalloc;
        free_ = table.memfree;
        table.getstringidentifier = reinterpret_cast<NPN_AnyProcPtr>(&GetStringIdentifier);
        table.utf8fromidentifier = &UTF8FromIdentifier;
        table.createobject = &CreateObject;
        table.retainobject = &RetainObject;
        table.releaseobject = &ReleaseObject;
    }

    static NPIdentifier GetStringIdentifier(const NPUTF8* name) {
        auto& names = Names();
        auto found = names.find(name);
        if (found == names.end()) found = names.emplace(name, std::make_unique<std::string>(name)).first;
        return found->second.get();
    }
    // A number identifier, which names no method.
    static NPIdentifier GetIntIdentifier(int32_t) {
        static int number;
        return &number;
    }
    static NPUTF8* UTF8FromIdentifier(NPIdentifier identifier) {
        for (const auto& entry : Names()) {
            if (entry.second.get() == identifier) {
                char* copy = static_cast<char*>(alloc_(static_cast<uint32_t>(entry.first.size() + 1)));
                std::memcpy(copy, entry.first.c_str(), entry.first.size() + 1);
                return copy;
            }
        }
        return nullptr;
    }
    static NPObject* CreateObject(NPP npp, NPClass* aClass) {
        NPObject* object = aClass->allocate ? aClass->allocate(npp, aClass)
                                            : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
        if (!object) return nullptr;
        object->_class = aClass;
        object->referenceCount = 1;
        ++live_;
        return object;
    }
    static NPObject* RetainObject(NPObject* object) {
        ++object->referenceCount;
        return object;
    }
    static void ReleaseObject(NPObject* object) {
        EXPECT_GT(object->referenceCount, 0u) << "an object was released more often than retained";
        if (--object->referenceCount > 0) return;
        --live_;
        if (object->_class->deallocate) {
            object->_class->deallocate(object);
        } else {
            std::free(object);
        }
    }
    static void ReleaseVariantValue(NPVariant* value) {
        if (value->type == NPVariantType_String) {
            free_(const_cast<NPUTF8*>(value->value.stringValue.UTF8Characters));
        } else if (value->type == NPVariantType_Object) {
            ReleaseObject(value->value.objectValue);
        }
        value->type = NPVariantType_Void;
    }
    // Objects made and not yet deallocated.
    static int Live() { return live_; }

private:
    static std::map<std::string, std::unique_ptr<std::string>>& Names() {
        static std::map<std::string, std::unique_ptr<std::string>> names;
        return names;
    }
    static inline NPN_MemAllocProcPtr alloc_ = nullptr;
    static inline NPN_MemFreeProcPtr free_ = nullptr;
    static inline int live_ = 0;
};

// Script values as a page passes them.
inline NPVariant Int(int32_t n) {
    NPVariant v{};
    v.type = NPVariantType_Int32;
    v.value.intValue = n;
    return v;
}
inline NPVariant Number(double n) {
    NPVariant v{};
    v.type = NPVariantType_Double;
    v.value.doubleValue = n;
    return v;
}
// UTF-8 text, not NUL-terminated in script's hands: the test's copy has a trailing byte the
// length leaves out.
inline NPVariant Text(const char* utf8) {
    NPVariant v{};
    v.type = NPVariantType_String;
    v.value.stringValue.UTF8Characters = utf8;
    v.value.stringValue.UTF8Length = static_cast<uint32_t>(std::strlen(utf8));
    return v;
}
inline NPVariant Null() {
    NPVariant v{};
    v.type = NPVariantType_Null;
    return v;
}
inline NPVariant Undefined() { return NPVariant{}; }

// A page script's calls on the element's object.
class Script {
public:
    explicit Script(NPObject* object) : object_(object) {}
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;
    ~Script() { Release(); }

    bool HasNumbered(int32_t number) const {
        return object_->_class->hasMethod(object_, ScriptBridge::GetIntIdentifier(number));
    }
    bool Has(const char* name) const {
        return object_->_class->hasMethod(object_, ScriptBridge::GetStringIdentifier(name));
    }
    bool HasProperty(const char* name) const {
        return object_->_class->hasProperty(object_, ScriptBridge::GetStringIdentifier(name));
    }
    // Whether the call succeeded (false is a script exception); the result is kept for the
    // accessors below and released before the next call.
    bool Call(const char* name, std::vector<NPVariant> args = {}) {
        ScriptBridge::ReleaseVariantValue(&result_);
        result_ = NPVariant{};
        result_.type = NPVariantType_Null;  // the plugin must set it
        return object_->_class->invoke(object_, ScriptBridge::GetStringIdentifier(name),
                                       args.data(), static_cast<uint32_t>(args.size()),
                                       &result_);
    }
    // The last result as text ("<not a string>" otherwise), as script would print it.
    std::string String() const {
        if (result_.type != NPVariantType_String) return "<not a string>";
        const NPString& s = result_.value.stringValue;
        return std::string(s.UTF8Characters, s.UTF8Length);
    }
    int32_t Integer() const { return result_.type == NPVariantType_Int32 ? result_.value.intValue : -1; }
    NPVariantType Type() const { return result_.type; }
    // Calls a method without arguments and returns its text, or "<failed>".
    std::string CallText(const char* name) { return Call(name) ? String() : "<failed>"; }
    int32_t Count() { return Call("GetErrorCount") ? Integer() : -1; }
    void Release() {
        ScriptBridge::ReleaseVariantValue(&result_);
        if (object_) ScriptBridge::ReleaseObject(object_);
        object_ = nullptr;
    }
    NPObject* Object() const { return object_; }

private:
    NPObject* object_;
    NPVariant result_{};
};

// The element's object as the browser asks for it, or null.
inline NPObject* ScriptableObjectOf(const NPPluginFuncs& funcs, NPP_t& instance) {
    NPObject* object = nullptr;
    EXPECT_EQ(funcs.getvalue(&instance, NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);
    return object;
}

}  // namespace driver

#endif
