// The test driver's browser: a web browser (top level or frame) with a navigation-event
// connection point, its document and the document's script window, and the page script that
// calls what the helper object published on that window. Single-threaded, as a browser
// window's thread is.
#ifndef QX_IE_ADAPTER_TESTS_FAKE_BROWSER_H
#define QX_IE_ADAPTER_TESTS_FAKE_BROWSER_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/Browser.h"
#include "com/ComPtr.h"
#include "com/ServerModule.h"

namespace fakeie {

// Reference counting shared by the fakes; they are created with one reference.
class Counted {
public:
    virtual ~Counted() = default;
    ULONG DoAddRef() { return ++refs_; }
    ULONG DoRelease() {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    ULONG Refs() const { return refs_; }

private:
    ULONG refs_ = 1;
};

#define FAKEIE_COUNTED                                   \
    ULONG AddRef() override { return DoAddRef(); }        \
    ULONG Release() override { return DoRelease(); }

// The page's script window: properties by name, created on demand by GetDispID.
class FakeWindow final : public IHTMLWindow2, public IDispatchEx, public Counted {
public:
    FAKEIE_COUNTED
    ~FakeWindow() override;
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO*, UINT*) override;
    HRESULT GetDispID(BSTR name, DWORD flags, DISPID* id) override;
    HRESULT InvokeEx(DISPID id, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO* exception, IServiceProvider* caller) override;

    // The dispatch object the property holds (a new reference), or null.
    ComPtr<IDispatch> Property(const std::string& name) const;
    // Drops every property, as a window does when it goes away.
    void Clear();

    int puts = 0;                 // successful property puts
    bool refuseProperties = false;  // GetDispID fails
    LCID lastLocale = 0;

private:
    std::map<std::string, DISPID> ids_;
    std::map<DISPID, VARIANT> values_;
};

class FakeDocument final : public IHTMLDocument2, public Counted {
public:
    FAKEIE_COUNTED
    explicit FakeDocument(FakeWindow* window) : window_(window) {}
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override;
    HRESULT get_parentWindow(IHTMLWindow2** window) override;
    HRESULT get_readyState(BSTR* state) override;

    std::u16string readyState = u"loading";
    bool failReadyState = false;

private:
    ComPtr<FakeWindow> window_;
};

class FakeConnectionPoint final : public IConnectionPoint, public Counted {
public:
    FAKEIE_COUNTED
    ~FakeConnectionPoint() override;
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;

    // Calls every connected sink; params as the browser builds them.
    void Fire(DISPID id, DISPPARAMS* params);
    size_t Connections() const { return sinks_.size(); }
    bool refuseAdvise = false;

private:
    std::map<DWORD, IDispatch*> sinks_;
    DWORD nextCookie_ = 1;
};

// A web browser: the top-level one has a connection point; a frame's fires nothing itself.
class FakeBrowser final : public IWebBrowser2, public IConnectionPointContainer, public Counted {
public:
    FAKEIE_COUNTED
    FakeBrowser();
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override;
    HRESULT get_Document(IDispatch** document) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

    // Loads a new page: a fresh document and window.
    void NewPage();
    // The events, with pDisp (the browser of the page or frame concerned) as the browser sends it.
    void FireBeforeNavigate2(IWebBrowser2* pDisp);
    void FireNavigateComplete2(IWebBrowser2* pDisp);
    void FireDocumentComplete(IWebBrowser2* pDisp);
    void FireDownloadBegin();

    FakeWindow* Window() const { return window_.Get(); }
    FakeDocument* Document() const { return document_.Get(); }
    FakeConnectionPoint* Events() const { return events_.Get(); }
    bool failDocument = false;
    int documentRequests = 0;

private:
    ComPtr<FakeConnectionPoint> events_;
    ComPtr<FakeWindow> window_;
    ComPtr<FakeDocument> document_;
};

// Page script: late-bound calls by name on a dispatch object, arguments in their natural order.
class PageScript {
public:
    explicit PageScript(ComPtr<IDispatch> object) : object_(std::move(object)) {}
    // GetIDsOfNames for one name; DISPID_UNKNOWN with the HRESULT in *hr when unknown.
    DISPID IdOf(const std::u16string& name, HRESULT* hr = nullptr) const;
    // Invoke with DISPATCH_METHOD; the result variant is the caller's to clear.
    HRESULT Call(const std::u16string& name, std::vector<VARIANT> args, VARIANT* result = nullptr,
                 UINT* argError = nullptr) const;

private:
    ComPtr<IDispatch> object_;
};

VARIANT Int(LONG value);
VARIANT Dbl(double value);
VARIANT Str(const char16_t* text);  // a new BSTR the variant owns
void ClearAll(std::vector<VARIANT>& values);

// The Browser Helper Objects the registry lists, as CLSID strings.
std::vector<std::string> RegisteredHelperObjects();

}  // namespace fakeie

#endif
