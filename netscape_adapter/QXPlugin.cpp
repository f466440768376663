#include "QXPlugin.h"

#include <cstring>
#include <new>

#include "BrowserFunctions.h"
#include "LazyDeviceLibrary.h"
#include "ScriptableObject.h"
#include "nsVantrelQXExchange.h"

namespace {
const int32_t kAcceptAnyAmount = 0x0FFFFFFF;
}

QXPlugin::QXPlugin(NPP instance) : instance_(instance) {}

QXPlugin::~QXPlugin() {
    if (scriptableObject_) {
        const NPNetscapeFuncs& browser = qxnetscape::BrowserFunctions();
        if (browser.releaseobject) browser.releaseobject(scriptableObject_);
        scriptableObject_ = nullptr;
    }
    if (peer_) {
        peer_->SetOwner(nullptr);
        nsVantrelQXExchange* peer = peer_;
        peer_ = nullptr;
        peer->Release();
    }
}

bool QXPlugin::AttachWindow(NPWindow* window) {
    // A refused window leaves an earlier handle in place, while an accepted one replaces it, as
    // HasWindow is not consulted here.
    if (!window || !window->window) return false;
    window_ = window->window;
    windowTaken_ = true;
    return true;
}

void QXPlugin::DetachWindow() {
    window_ = nullptr;
    windowTaken_ = false;
}

bool QXPlugin::HasWindow() const { return windowTaken_; }

NPError QXPlugin::SetWindow(NPWindow*) { return NPERR_NO_ERROR; }

NPError QXPlugin::NewStream(NPMIMEType, NPStream*, NPBool, uint16_t*) { return NPERR_NO_ERROR; }

NPError QXPlugin::DestroyStream(NPStream*, NPReason) { return NPERR_NO_ERROR; }

void QXPlugin::StreamAsFile(NPStream*, const char*) {}

int32_t QXPlugin::WriteReady(NPStream*) { return kAcceptAnyAmount; }

// Reporting the full length tells the browser that the data was consumed, so it has nothing to
// offer again.
int32_t QXPlugin::Write(NPStream*, int32_t, int32_t len, void*) { return len; }

void QXPlugin::Print(NPPrint*) {}

uint16_t QXPlugin::HandleEvent(void*) { return 0; }

void QXPlugin::URLNotify(const char*, NPReason, void*) {}

NPError QXPlugin::TakePeer(nsISupports** peer) {
    try {
        *peer = ScriptablePeer();
    } catch (const qxnetscape::LibraryNotFound&) {
        return NPERR_GENERIC_ERROR;
    } catch (const qxnetscape::FunctionNotFound&) {
        return NPERR_GENERIC_ERROR;
    }
    return *peer ? NPERR_NO_ERROR : NPERR_OUT_OF_MEMORY_ERROR;
}

NPError QXPlugin::GetValue(NPPVariable variable, void* value) {
    switch (variable) {
    case NPPVpluginScriptableInstance:
        // Without a place to put it the browser could never release the reference.
        if (!value) return NPERR_GENERIC_ERROR;
        return TakePeer(static_cast<nsISupports**>(value));
    case NPPVpluginScriptableNPObject: {
        if (!value) return NPERR_GENERIC_ERROR;
        const NPNetscapeFuncs& browser = qxnetscape::BrowserFunctions();
        if (!browser.retainobject) return NPERR_GENERIC_ERROR;
        if (!scriptableObject_) {
            nsISupports* peer = nullptr;
            const NPError taken = TakePeer(&peer);
            if (taken != NPERR_NO_ERROR) return taken;
            // The object keeps a reference of its own; the one TakePeer gave is ours.
            scriptableObject_ = qxnetscape::CreateScriptableObject(instance_, peer_);
            peer->Release();
            if (!scriptableObject_) return NPERR_OUT_OF_MEMORY_ERROR;
        }
        *static_cast<NPObject**>(value) = browser.retainobject(scriptableObject_);
        return NPERR_NO_ERROR;
    }
    case NPPVpluginScriptableIID: {
        if (!value) return NPERR_GENERIC_ERROR;
        void* block = qxnetscape::BrowserAlloc(sizeof(nsIID));
        if (!block) return NPERR_OUT_OF_MEMORY_ERROR;
        std::memcpy(block, &kIVantrelQXExchangeIID, sizeof(nsIID));
        *static_cast<nsIID**>(value) = static_cast<nsIID*>(block);
        return NPERR_NO_ERROR;
    }
    default:
        // Nothing was stored: the browser must not read the value as an answer.
        return NPERR_GENERIC_ERROR;
    }
}

NPError QXPlugin::SetValue(NPNVariable, void*) { return NPERR_NO_ERROR; }

nsISupports* QXPlugin::ScriptablePeer() {
    if (!peer_) {
        nsVantrelQXExchange* peer = nullptr;
        try {
            peer = new nsVantrelQXExchange(this);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        peer_ = peer;
        peer_->AddRef();
    }
    // The first request leaves the count at 2, one for peer_ and one for the caller; a second
    // request makes it 3.
    peer_->AddRef();
    return static_cast<nsIVantrelQXExchange*>(peer_);
}
