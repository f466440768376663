/*
 * Ties a browser's events to a script property and back to the plugin's methods. SetSite keeps the
 * browser and advises the sink to it; the sink passes navigation and download events to the
 * handlers, which put this object on the page window concerned. Script calls return through
 * GetIDsOfNames and Invoke, go through the type information to the IQXBHO methods, and end in
 * methods_, with exceptions turned into HRESULTs. browser_, cookie_ and connected_ describe one
 * connection together, so Disconnect has to run before browser_ is replaced or released.
 */
#include "CQXBHO.h"

#include <new>

#include "ConnectionPoints.h"
#include "Module.h"
#include "com/TypeLib.h"

namespace {

// The methods are called by oleaut32 and the browser, through frames that on 32-bit Windows an
// exception cannot unwind through: whatever a method throws ends here as its result.
template <class Work>
HRESULT Guarded(Work work) {
    // The bad_alloc handler has to stand before the catch-all, or running out of memory would also
    // come back as E_UNEXPECTED. An HRESULT that work returns, failure or not, passes through
    // unchanged.
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// The browser an event concerns: its first parameter, pDisp, queried for IWebBrowser2.
ComPtr<IWebBrowser2> BrowserOf(DISPPARAMS* params) {
    // Null is the answer for an event without arguments or with a first parameter that is not a
    // plain, non-null VT_DISPATCH; the handlers take it as nothing to do.
    ComPtr<IWebBrowser2> browser;
    if (params == nullptr || params->cArgs == 0 || params->rgvarg == nullptr) return browser;
    // For DocumentComplete(pDisp, URL), cArgs is 2, so pDisp is rgvarg[1] and the URL rgvarg[0].
    const VARIANT& pDisp = params->rgvarg[params->cArgs - 1];  // arguments arrive last first
    if (pDisp.vt != VT_DISPATCH || pDisp.pdispVal == nullptr) return browser;
    if (FAILED(pDisp.pdispVal->QueryInterface(IID_IWebBrowser2, browser.OutVoid()))) {
        browser.Reset();
    }
    return browser;
}

}  // namespace

CQXBHO::CQXBHO() { Module().Lock(); }

// No Disconnect here: a live connection holds a reference through the sink, so the count does not
// reach zero until it has been broken.
CQXBHO::~CQXBHO() { Module().Unlock(); }

// The list has to keep step with IQXBHO: a method added to the interface needs its entry here
// before dispatch calls can reach it.
void CQXBHO::RegisterDispatchBinding() {
    RegisterInterfaceBinding(IID_IQXBHO, {
                                             COM_BIND_METHOD(IQXBHO, GetPluginVersion),
                                             COM_BIND_METHOD(IQXBHO, GetErrorCount),
                                             COM_BIND_METHOD(IQXBHO, GetNextError),
                                             COM_BIND_METHOD(IQXBHO, AttachDevice),
                                             COM_BIND_METHOD(IQXBHO, UnattachDevice),
                                             COM_BIND_METHOD(IQXBHO, GetDeviceModel),
                                             COM_BIND_METHOD(IQXBHO, AddWaypoint),
                                             COM_BIND_METHOD(IQXBHO, AddGeocache),
                                         });
}

// ---- IUnknown ------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CQXBHO::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The class inherits IUnknown twice, and COM identity demands the same pointer for every
    // IUnknown query, so the IQXBHO base answers for IUnknown and IDispatch alike.
    if (riid == IID_IUnknown || riid == IID_IQXBHO || riid == IID_IDispatch) {
        *object = static_cast<IQXBHO*>(this);
    } else if (riid == IID_IObjectWithSite) {
        *object = static_cast<IObjectWithSite*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CQXBHO::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG STDMETHODCALLTYPE CQXBHO::Release() {
    // The count is copied to a local because refCount_ no longer exists once delete has run.
    LONG n = --refCount_;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

// ---- IDispatch -----------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CQXBHO::GetTypeInfoCount(UINT* count) {
    if (count == nullptr) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQXBHO::GetTypeInfo(UINT index, LCID /*locale*/, ITypeInfo** info) {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return Module().GetIQXBHOTypeInfo(info);
}

HRESULT STDMETHODCALLTYPE CQXBHO::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count,
                                                LCID /*locale*/, DISPID* ids) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    ComPtr<ITypeInfo> info;
    HRESULT hr = Module().GetIQXBHOTypeInfo(info.Out());
    if (FAILED(hr)) return hr;
    return info->GetIDsOfNames(names, count, ids);
}

HRESULT STDMETHODCALLTYPE CQXBHO::Invoke(DISPID member, REFIID riid, LCID /*locale*/,
                                         WORD flags, DISPPARAMS* params, VARIANT* result,
                                         EXCEPINFO* exception, UINT* argError) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    ComPtr<ITypeInfo> info;
    HRESULT hr = Module().GetIQXBHOTypeInfo(info.Out());
    if (FAILED(hr)) return hr;
    // The type information calls through the vtable of the pointer it is given, so that must be
    // the IQXBHO base and not the start of some other base. From there the call lands in one of
    // the methods below.
    return info->Invoke(static_cast<IQXBHO*>(this), member, flags, params, result, exception,
                        argError);
}

// ---- IQXBHO --------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CQXBHO::GetPluginVersion(BSTR* pversion) {
    // Capturing by reference is sound here and in the methods below, because Guarded runs the
    // lambda before the parameters go out of scope.
    return Guarded([&] { return methods_.GetPluginVersion(pversion); });
}
HRESULT STDMETHODCALLTYPE CQXBHO::GetErrorCount(LONG* nCount) {
    return Guarded([&] { return methods_.GetErrorCount(nCount); });
}
HRESULT STDMETHODCALLTYPE CQXBHO::GetNextError(BSTR* error) {
    return Guarded([&] { return methods_.GetNextError(error); });
}
HRESULT STDMETHODCALLTYPE CQXBHO::AttachDevice() {
    return Guarded([&] { return methods_.AttachDevice(); });
}
HRESULT STDMETHODCALLTYPE CQXBHO::UnattachDevice() {
    return Guarded([&] { return methods_.UnattachDevice(); });
}
HRESULT STDMETHODCALLTYPE CQXBHO::GetDeviceModel(BSTR* model) {
    return Guarded([&] { return methods_.GetDeviceModel(model); });
}

HRESULT STDMETHODCALLTYPE CQXBHO::AddWaypoint(VARIANT latitude, VARIANT longitude, BSTR* label,
                                              BSTR* cmt, LONG found) {
    return Guarded([&] { return methods_.AddWaypoint(latitude, longitude, label, cmt, found); });
}

HRESULT STDMETHODCALLTYPE CQXBHO::AddGeocache(BSTR* id, BSTR* label, VARIANT latitude,
                                              VARIANT longitude, BSTR* type, BSTR* cmt_header,
                                              BSTR* cmt_body, BSTR* cmt_footer, LONG found) {
    return Guarded([&] {
        return methods_.AddGeocache(id, label, latitude, longitude, type, cmt_header, cmt_body,
                                    cmt_footer, found);
    });
}

// ---- IObjectWithSite -----------------------------------------------------------------------

void CQXBHO::Disconnect() {
    // Makes repeated calls harmless: SetSite calls this whether or not an earlier connection
    // succeeded.
    if (!connected_) return;
    // The connection point is found again through browser_, which must therefore still be the
    // browser that issued cookie_. The result is ignored, and the object counts as disconnected
    // either way.
    DisconnectSink(browser_.Get(), DIID_DWebBrowserEvents2, cookie_);
    cookie_ = kNoConnection;
    connected_ = FALSE;
}

HRESULT STDMETHODCALLTYPE CQXBHO::SetSite(IUnknown* site) {
    // Breaking the connection drops the browser's reference to the sink, which may be the last
    // one to this object; it must survive until this call is done.
    ComPtr<IQXBHO> self(this);
    if (site != nullptr) {
        // A second site while connected: leave the old browser first, so that it neither keeps
        // this object alive nor sends it events.
        Disconnect();
        // The same pointer given again keeps browser_ as it is, and only the connection is made
        // anew below.
        if (site != static_cast<IUnknown*>(browser_.Get())) {
            // The old browser is detached rather than released, so it stays alive until the new
            // site has been queried into the emptied browser_.
            IWebBrowser2* previous = browser_.Detach();
            if (FAILED(site->QueryInterface(IID_IWebBrowser2, browser_.OutVoid()))) browser_.Reset();
            if (previous != nullptr) previous->Release();
        }
        if (browser_) {
            DWORD cookie = kNoConnection;
            // A failed connection does not fail SetSite: browser_ stays set, connected_ stays
            // FALSE and no events arrive.
            if (SUCCEEDED(ConnectSink(browser_.Get(), &sink_, DIID_DWebBrowserEvents2, &cookie))) {
                cookie_ = cookie;
                connected_ = TRUE;
            }
        }
    } else {
        Disconnect();
        browser_.Reset();
    }
    // The site is kept even if it is no browser, since GetSite answers from it. A null site clears
    // it, and GetSite then returns E_FAIL.
    if (site != site_.Get()) site_ = ComPtr<IUnknown>(site);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQXBHO::GetSite(REFIID riid, void** site) {
    if (site == nullptr) return E_POINTER;
    if (!site_) {
        *site = nullptr;
        return E_FAIL;
    }
    return site_->QueryInterface(riid, site);
}

// ---- events --------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CQXBHO::EventSink::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The sink has an identity of its own: asked for IUnknown it returns itself, and it does not
    // lead to IQXBHO, although its references count on the owner.
    if (riid != DIID_DWebBrowserEvents2 && riid != IID_IDispatch && riid != IID_IUnknown) {
        return E_NOINTERFACE;
    }
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQXBHO::EventSink::GetTypeInfoCount(UINT* count) {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQXBHO::EventSink::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info != nullptr) *info = nullptr;
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CQXBHO::EventSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CQXBHO::EventSink::Invoke(DISPID member, REFIID, LCID, WORD,
                                                    DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                                    UINT*) {
    // Events are told apart by member id alone; those not handled here still report success to the
    // browser.
    switch (member) {
        case DISPID_BEFORENAVIGATE2: owner_.OnBeforeNavigate2(params); break;
        case DISPID_NAVIGATECOMPLETE2: owner_.OnNavigateComplete2(params); break;
        case DISPID_DOCUMENTCOMPLETE: owner_.OnDocumentComplete(params); break;
        case DISPID_DOWNLOADBEGIN: owner_.OnDownloadBegin(); break;
        default: break;
    }
    return S_OK;
}

void CQXBHO::OnBeforeNavigate2(DISPPARAMS* params) {
    ComPtr<IWebBrowser2> browser = BrowserOf(params);
    // A frame's navigation carries the frame's own browser, so only the top-level one sets the
    // flag.
    if (browser && browser.Get() == browser_.Get()) topLevelNavigating_ = true;
}

void CQXBHO::OnNavigateComplete2(DISPPARAMS* params) {
    ComPtr<IWebBrowser2> browser = BrowserOf(params);
    if (browser) PublishOnWindow(browser.Get());
}

void CQXBHO::OnDocumentComplete(DISPPARAMS* params) {
    ComPtr<IWebBrowser2> browser = BrowserOf(params);
    if (!browser) return;
    // Frames may complete before the page that holds them. Their events leave the flag set, and
    // only the top-level document's own completion clears it.
    if (browser.Get() == browser_.Get()) topLevelNavigating_ = false;
    PublishOnWindow(browser.Get());
}

void CQXBHO::OnDownloadBegin() {
    // While a top-level navigation is under way its own events do the publishing. What remains are
    // downloads outside one, where an unfinished document suggests that the page is being loaded
    // again.
    if (topLevelNavigating_ || !browser_) return;
    ComPtr<IDispatch> documentDispatch;
    if (FAILED(browser_->get_Document(documentDispatch.Out())) || !documentDispatch) {
        // PublishOnWindow asks for the document afresh and gives up quietly if there still is
        // none.
        PublishOnWindow(browser_.Get());
        return;
    }
    ComPtr<IHTMLDocument2> document;
    if (FAILED(documentDispatch->QueryInterface(IID_IHTMLDocument2, document.OutVoid())) ||
        !document) {
        PublishOnWindow(browser_.Get());
        return;
    }
    BSTR state = nullptr;
    HRESULT hr = document->get_readyState(&state);
    BSTR complete = SysAllocString(u"complete");
    // Any doubt counts as not complete: if the state cannot be read or the comparison string not
    // allocated, the object is published once more, which merely sets the property again.
    const bool isComplete = SUCCEEDED(hr) && complete != nullptr &&
                            VarBstrCmp(state, complete, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
    SysFreeString(complete);
    SysFreeString(state);
    if (!isComplete) PublishOnWindow(browser_.Get());
}

void CQXBHO::PublishOnWindow(IWebBrowser2* browser) {
    ComPtr<IDispatch> documentDispatch;
    if (FAILED(browser->get_Document(documentDispatch.Out())) || !documentDispatch) return;
    ComPtr<IHTMLDocument2> document;
    if (FAILED(documentDispatch->QueryInterface(IID_IHTMLDocument2, document.OutVoid())) ||
        !document) {
        return;
    }
    ComPtr<IHTMLWindow2> window;
    if (FAILED(document->get_parentWindow(window.Out())) || !window) return;
    ComPtr<IDispatchEx> script;
    if (FAILED(window->QueryInterface(IID_IDispatchEx, script.OutVoid())) || !script) return;

    BSTR name = SysAllocString(u"VantrelQXExchange");
    if (name == nullptr) return;
    DISPID id = DISPID_UNKNOWN;
    // fdexNameEnsure creates the property if the window lacks it; on a window published to before,
    // the existing id comes back and the value is overwritten.
    HRESULT hr = script->GetDispID(name, fdexNameEnsure, &id);
    SysFreeString(name);
    if (FAILED(hr)) return;

    VARIANT value;
    VariantInit(&value);
    value.vt = VT_DISPATCH;
    value.pdispVal = static_cast<IQXBHO*>(this);
    AddRef();  // the variant's reference, dropped by VariantClear; the window takes its own
    // A property put must pass its new value as a named argument with this id, hence one argument
    // and one name in params.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&value, &named, 1, 1};
    script->InvokeEx(id, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                     nullptr);
    VariantClear(&value);
}
