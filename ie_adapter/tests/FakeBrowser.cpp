/*
 * Plays the browser that hosts a helper object and the page script that uses it. A browser owns a
 * connection point, a window and a document; firing an event builds its parameters and the
 * connection point passes them to each connected sink. A sink can go from the browser to its
 * document and on to the window, and store an object there under an id from GetDispID. Page script
 * then takes that object from the window and calls it by name through IDispatch. Interface
 * pointers handed out carry a reference that the receiver must release.
 */
#include "FakeBrowser.h"

#include "registry/Registry.h"

namespace fakeie {

namespace {

// The caller casts to the requested interface before calling. With several bases their addresses
// differ, and once stored as void* the pointer can no longer be adjusted.
template <class T>
HRESULT Answer(T* face, void** object) {
    face->AddRef();
    *object = face;
    return S_OK;
}

}  // namespace

// ---- window ----------------------------------------------------------------------------------

FakeWindow::~FakeWindow() { Clear(); }

void FakeWindow::Clear() {
    std::map<DISPID, VARIANT> values;
    // With the map emptied first, code that runs during a release finds no property at all, not
    // one that is half cleared.
    values.swap(values_);  // a value's release may reach back into this window
    for (auto& entry : values) VariantClear(&entry.second);
}

HRESULT FakeWindow::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // IUnknown and IDispatch are inherited twice, through IHTMLWindow2 and IDispatchEx. They are
    // always answered through the first, which avoids an ambiguous cast and gives the one IUnknown
    // address that COM uses as the object's identity.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLWindow2) {
        return Answer(static_cast<IHTMLWindow2*>(this), object);
    }
    if (riid == IID_IDispatchEx) return Answer(static_cast<IDispatchEx*>(this), object);
    return E_NOINTERFACE;
}

HRESULT FakeWindow::GetTypeInfoCount(UINT* count) {
    *count = 0;
    return S_OK;
}
HRESULT FakeWindow::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    *info = nullptr;
    return E_NOTIMPL;
}
// Looks up existing names only; a new property is made through GetDispID alone. Further names
// would stand for argument names, which the window doesn't support.
HRESULT FakeWindow::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (count != 1) return DISP_E_UNKNOWNNAME;
    auto it = ids_.find(Utf16ToUtf8(names[0]));
    ids[0] = it == ids_.end() ? DISPID_UNKNOWN : it->second;
    return it == ids_.end() ? DISP_E_UNKNOWNNAME : S_OK;
}
HRESULT FakeWindow::Invoke(DISPID id, REFIID, LCID locale, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, UINT*) {
    return InvokeEx(id, locale, flags, params, result, exception, nullptr);
}

// An unknown name is an error unless the caller passes fdexNameEnsure, which creates the property.
HRESULT FakeWindow::GetDispID(BSTR name, DWORD flags, DISPID* id) {
    if (refuseProperties) return E_FAIL;
    std::string key = Utf16ToUtf8(BstrView(name));
    auto it = ids_.find(key);
    if (it == ids_.end()) {
        if ((flags & fdexNameEnsure) == 0) return DISP_E_UNKNOWNNAME;
        // The first name gets 1000, the second 1001. Names are not removed from ids_, even by
        // Clear, so its size never yields an id twice.
        DISPID next = static_cast<DISPID>(1000 + ids_.size());
        it = ids_.emplace(key, next).first;
        // The empty value is stored at once, because InvokeEx refuses an id that has no entry in
        // values_, and the first put would fail.
        VariantInit(&values_[next]);
    }
    *id = it->second;
    return S_OK;
}

HRESULT FakeWindow::InvokeEx(DISPID id, LCID locale, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO*, IServiceProvider*) {
    auto it = values_.find(id);
    if (it == values_.end()) return DISP_E_MEMBERNOTFOUND;
    // The flags must be exactly a property put. Automation passes the new value as the single
    // argument and marks it with the named id DISPID_PROPERTYPUT, so a caller that omits the mark
    // is refused.
    if (flags == DISPATCH_PROPERTYPUT) {
        if (params == nullptr || params->cArgs != 1 || params->cNamedArgs != 1 ||
            params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
            return DISP_E_BADPARAMCOUNT;
        }
        // VariantCopy releases the old value and adds a reference to a new object, so the window
        // keeps what it was given after the caller clears its own VARIANT.
        HRESULT hr = VariantCopy(&it->second, &params->rgvarg[0]);
        if (SUCCEEDED(hr)) {
            ++puts;
            lastLocale = locale;
        }
        return hr;
    }
    // The get flag is tested as one bit, since callers may combine it with DISPATCH_METHOD. The
    // result is initialised first because VariantCopy clears its target, which may hold garbage.
    if ((flags & DISPATCH_PROPERTYGET) != 0 && result != nullptr) {
        VariantInit(result);
        return VariantCopy(result, &it->second);
    }
    return DISP_E_MEMBERNOTFOUND;
}

ComPtr<IDispatch> FakeWindow::Property(const std::string& name) const {
    auto id = ids_.find(name);
    if (id == ids_.end()) return nullptr;
    const VARIANT& v = values_.at(id->second);
    // A property that was created but never put is still VT_EMPTY, and gives null like an unknown
    // name.
    if (v.vt != VT_DISPATCH) return nullptr;
    return ComPtr<IDispatch>(v.pdispVal);
}

// ---- document --------------------------------------------------------------------------------

HRESULT FakeDocument::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLDocument2) {
        return Answer(static_cast<IHTMLDocument2*>(this), object);
    }
    return E_NOINTERFACE;
}
HRESULT FakeDocument::GetTypeInfoCount(UINT* count) {
    *count = 0;
    return S_OK;
}
HRESULT FakeDocument::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    *info = nullptr;
    return E_NOTIMPL;
}
HRESULT FakeDocument::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
HRESULT FakeDocument::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return E_NOTIMPL;
}
HRESULT FakeDocument::get_parentWindow(IHTMLWindow2** window) {
    *window = window_.Get();
    // The caller's own reference keeps the window alive even if NewPage replaces the document
    // meanwhile.
    if (*window != nullptr) (*window)->AddRef();
    return S_OK;
}
// Reports whatever the test last put into readyState. Firing DocumentComplete doesn't change it,
// so a test can combine state and event freely.
HRESULT FakeDocument::get_readyState(BSTR* state) {
    if (failReadyState) return E_FAIL;
    *state = SysAllocStringLen(readyState.data(), static_cast<UINT>(readyState.size()));
    return S_OK;
}

// ---- connection point ------------------------------------------------------------------------

FakeConnectionPoint::~FakeConnectionPoint() {
    // Releases the sinks that never called Unadvise; Advise took a reference for each.
    for (auto& entry : sinks_) entry.second->Release();
}

HRESULT FakeConnectionPoint::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        return Answer(static_cast<IConnectionPoint*>(this), object);
    }
    return E_NOINTERFACE;
}
HRESULT FakeConnectionPoint::GetConnectionInterface(IID* iid) {
    *iid = DIID_DWebBrowserEvents2;
    return S_OK;
}
HRESULT FakeConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (refuseAdvise) return CONNECT_E_CANNOTCONNECT;
    // QueryInterface both checks that the sink handles browser events and yields the reference
    // that sinks_ keeps as a raw pointer until Unadvise or the destructor releases it.
    IDispatch* events = nullptr;
    if (FAILED(sink->QueryInterface(DIID_DWebBrowserEvents2, reinterpret_cast<void**>(&events))) ||
        events == nullptr) {
        return CONNECT_E_CANNOTCONNECT;
    }
    *cookie = nextCookie_++;
    // Cookies count up from 1, so a sink that connects again gets a new one and its old cookie
    // isn't reused.
    sinks_[*cookie] = events;
    return S_OK;
}
HRESULT FakeConnectionPoint::Unadvise(DWORD cookie) {
    auto it = sinks_.find(cookie);
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    IDispatch* sink = it->second;
    // The entry goes before the release, because the release may destroy the sink and run code
    // that calls back into this object.
    sinks_.erase(it);
    sink->Release();
    return S_OK;
}
void FakeConnectionPoint::Fire(DISPID id, DISPPARAMS* params) {
    // Works on a copy that holds references, since a sink may disconnect itself or another while
    // it handles the event. That would invalidate an iterator over sinks_ or destroy a sink still
    // to be called. A sink removed during the round still gets this event.
    std::vector<ComPtr<IDispatch>> sinks;
    for (auto& entry : sinks_) sinks.emplace_back(entry.second);
    for (auto& sink : sinks) {
        sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params, nullptr, nullptr,
                     nullptr);
    }
}

// ---- browser ---------------------------------------------------------------------------------

FakeBrowser::FakeBrowser() : events_(ComPtr<FakeConnectionPoint>::Attach(new FakeConnectionPoint)) {
    NewPage();
}

// Replaces window and document but not the connection point, so a connected sink stays connected
// across pages. The old window is cleared first: it drops its objects even if a sink still holds
// it.
void FakeBrowser::NewPage() {
    if (window_) window_->Clear();
    window_ = ComPtr<FakeWindow>::Attach(new FakeWindow);
    document_ = ComPtr<FakeDocument>::Attach(new FakeDocument(window_.Get()));
}

HRESULT FakeBrowser::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IWebBrowser2) {
        return Answer(static_cast<IWebBrowser2*>(this), object);
    }
    if (riid == IID_IConnectionPointContainer) {
        return Answer(static_cast<IConnectionPointContainer*>(this), object);
    }
    return E_NOINTERFACE;
}
HRESULT FakeBrowser::GetTypeInfoCount(UINT* count) {
    *count = 0;
    return S_OK;
}
HRESULT FakeBrowser::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    *info = nullptr;
    return E_NOTIMPL;
}
HRESULT FakeBrowser::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
HRESULT FakeBrowser::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return E_NOTIMPL;
}
HRESULT FakeBrowser::get_Document(IDispatch** document) {
    // Counted before the failure switch is tested, so refused requests count too.
    ++documentRequests;
    *document = nullptr;
    if (failDocument) return E_FAIL;
    if (document_) {
        *document = static_cast<IHTMLDocument2*>(document_.Get());
        (*document)->AddRef();
    }
    return S_OK;
}
HRESULT FakeBrowser::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
    *point = nullptr;
    if (riid != DIID_DWebBrowserEvents2) return CONNECT_E_NOCONNECTION;
    *point = events_.Get();
    (*point)->AddRef();
    return S_OK;
}

namespace {

// rgvarg holds the parameters last first; pDisp, the first parameter, is the last element.
void FireWithBrowser(FakeConnectionPoint* events, DISPID id, IWebBrowser2* pDisp, UINT count) {
    std::vector<VARIANT> args(count);
    for (VARIANT& v : args) VariantInit(&v);
    // With count 7 the browser goes into args[6] and the other six stay VT_EMPTY. Count must be at
    // least 1, or the index would wrap around. The arguments are not cleared afterwards, as that
    // would release a reference never taken.
    args[count - 1].vt = VT_DISPATCH;
    args[count - 1].pdispVal = pDisp;  // borrowed for the call, as the browser lends it
    DISPPARAMS params{args.data(), nullptr, count, 0};
    events->Fire(id, &params);
}

}  // namespace

void FakeBrowser::FireBeforeNavigate2(IWebBrowser2* pDisp) {
    // The event has seven parameters, from the browser to the cancel flag. Only the browser is
    // filled in, so a sink finds no URL here.
    FireWithBrowser(events_.Get(), DISPID_BEFORENAVIGATE2, pDisp, 7);
}
void FakeBrowser::FireNavigateComplete2(IWebBrowser2* pDisp) {
    FireWithBrowser(events_.Get(), DISPID_NAVIGATECOMPLETE2, pDisp, 2);
}
void FakeBrowser::FireDocumentComplete(IWebBrowser2* pDisp) {
    FireWithBrowser(events_.Get(), DISPID_DOCUMENTCOMPLETE, pDisp, 2);
}
void FakeBrowser::FireDownloadBegin() {
    // This event has no parameters, so a sink cannot tell from it which frame is loading.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    events_->Fire(DISPID_DOWNLOADBEGIN, &none);
}

// ---- page script -----------------------------------------------------------------------------

DISPID PageScript::IdOf(const std::u16string& name, HRESULT* hr) const {
    // GetIDsOfNames takes a pointer to writable characters, so the name is passed as a copy.
    std::u16string copy = name;
    LPOLESTR names[] = {copy.data()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT result = object_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (hr != nullptr) *hr = result;
    return id;
}

HRESULT PageScript::Call(const std::u16string& name, std::vector<VARIANT> args, VARIANT* result,
                         UINT* argError) const {
    HRESULT hr = S_OK;
    DISPID id = IdOf(name, &hr);
    if (FAILED(hr)) return hr;
    // DISPPARAMS wants the last argument first: {45, -70, "Bridge"} becomes {"Bridge", -70, 45}.
    // Only the structs are copied, so the strings still belong to the caller, who clears them.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                      static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO exception{};
    // Both flags are set, as late-bound script syntax doesn't tell a method call from reading a
    // property.
    return object_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT,
                           DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, result, &exception,
                           argError);
}

VARIANT Int(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}
VARIANT Dbl(double value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
    return v;
}
VARIANT Str(const char16_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // Null text gives a VT_BSTR with a null string, while empty text gives an allocated string of
    // length 0.
    v.bstrVal = text == nullptr ? nullptr : SysAllocString(text);
    return v;
}
// Each value is left as VT_EMPTY, so clearing the same vector again does no harm.
void ClearAll(std::vector<VARIANT>& values) {
    for (VARIANT& v : values) VariantClear(&v);
}

// The list is read from the names of the subkeys, not from values, through a store opened for
// reading only.
std::vector<std::string> RegisteredHelperObjects() {
    qxreg::Store store(qxreg::Store::Mode::Read);
    return store.SubkeyNames(
        qxreg::Root::LocalMachine,
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects");
}

}  // namespace fakeie
