// One plugin instance per embedded element, as the entry points drive it. Called on the
// browser's main thread only.
#ifndef QX_NETSCAPE_NS_PLUGIN_INSTANCE_BASE_H
#define QX_NETSCAPE_NS_PLUGIN_INSTANCE_BASE_H

#include <cstdint>

#include "NpApi.h"
#include "Xpcom.h"

class nsPluginInstanceBase {
public:
    virtual bool AttachWindow(NPWindow* window) = 0;
    virtual void DetachWindow() = 0;
    virtual bool HasWindow() const = 0;
    virtual NPError SetWindow(NPWindow* window) = 0;
    virtual NPError NewStream(NPMIMEType type, NPStream* stream, NPBool seekable,
                              uint16_t* stype) = 0;
    virtual NPError DestroyStream(NPStream* stream, NPReason reason) = 0;
    virtual void StreamAsFile(NPStream* stream, const char* fname) = 0;
    virtual int32_t WriteReady(NPStream* stream) = 0;
    virtual int32_t Write(NPStream* stream, int32_t offset, int32_t len, void* buffer) = 0;
    virtual void Print(NPPrint* printInfo) = 0;
    virtual uint16_t HandleEvent(void* event) = 0;
    virtual void URLNotify(const char* url, NPReason reason, void* notifyData) = 0;
    virtual NPError GetValue(NPPVariable variable, void* value) = 0;
    virtual NPError SetValue(NPNVariable variable, void* value) = 0;
    virtual ~nsPluginInstanceBase() = default;
    // The instance's scriptable object with one reference for the caller, or null.
    virtual nsISupports* ScriptablePeer() = 0;
};

#endif
