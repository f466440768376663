// The plugin instance of one embedded element. It draws nothing and reads no streams: it keeps
// the element's window handle and owns, once script asks for them, the element's scriptable
// peer and the script-bridge object over it. Main thread only.
#ifndef QX_NETSCAPE_QX_PLUGIN_H
#define QX_NETSCAPE_QX_PLUGIN_H

#include "nsPluginInstanceBase.h"

class nsVantrelQXExchange;

class QXPlugin : public nsPluginInstanceBase {
public:
    explicit QXPlugin(NPP instance);

    QXPlugin(const QXPlugin&) = delete;
    QXPlugin& operator=(const QXPlugin&) = delete;

    bool AttachWindow(NPWindow* window) override;
    void DetachWindow() override;
    bool HasWindow() const override;
    NPError SetWindow(NPWindow* window) override;
    NPError NewStream(NPMIMEType type, NPStream* stream, NPBool seekable,
                      uint16_t* stype) override;
    NPError DestroyStream(NPStream* stream, NPReason reason) override;
    void StreamAsFile(NPStream* stream, const char* fname) override;
    int32_t WriteReady(NPStream* stream) override;
    int32_t Write(NPStream* stream, int32_t offset, int32_t len, void* buffer) override;
    void Print(NPPrint* printInfo) override;
    uint16_t HandleEvent(void* event) override;
    void URLNotify(const char* url, NPReason reason, void* notifyData) override;
    NPError GetValue(NPPVariable variable, void* value) override;
    NPError SetValue(NPNVariable variable, void* value) override;
    // Detaches the peer (its owner becomes null) and drops the instance's reference.
    ~QXPlugin() override;
    // Creates the peer on first use; the result carries a reference for the caller.
    nsISupports* ScriptablePeer() override;

    NPP Instance() const { return instance_; }
    void* Window() const { return window_; }

private:
    // ScriptablePeer's result in *peer (null on failure), a failure to bind the device library
    // and running out of memory as the codes the browser expects.
    NPError TakePeer(nsISupports** peer);

    NPP instance_;
    bool windowTaken_ = false;
    void* window_ = nullptr;
    nsVantrelQXExchange* peer_ = nullptr;
    NPObject* scriptableObject_ = nullptr;  // one reference, released through the browser
};

#endif
