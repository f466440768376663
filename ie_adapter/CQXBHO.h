// The Browser Helper Object: the browser creates one per window or tab, gives it the browser as
// its site, and from then on the object republishes itself as the page window's property
// "VantrelQXExchange" whenever a page or frame has navigated or finished loading. Script calls
// on that property reach the method layer through IDispatch, served from the registered type
// library. Apartment-threaded: the window's thread makes every call, so the reference count is
// a plain integer and nothing here takes a lock.
#ifndef QX_IE_ADAPTER_CQXBHO_H
#define QX_IE_ADAPTER_CQXBHO_H

#include "DeviceInterface.h"
#include "IQXBHO.h"
#include "QXBHOMethods.h"
#include "browser/Browser.h"
#include "com/ComPtr.h"

class CQXBHO final : public IQXBHO, public IObjectWithSite {
public:
    // The cookie value that stands for no event connection.
    static constexpr DWORD kNoConnection = 0xFEFEFEFE;

    // A new object with a reference count of 0; raises the module lock count for its lifetime.
    CQXBHO();
    ~CQXBHO();

    CQXBHO(const CQXBHO&) = delete;
    CQXBHO& operator=(const CQXBHO&) = delete;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IDispatch, through the type information of IQXBHO
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale,
                          DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID riid, LCID locale, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                     UINT* argError) override;

    // IQXBHO
    HRESULT STDMETHODCALLTYPE GetPluginVersion(BSTR* pversion) override;
    HRESULT STDMETHODCALLTYPE GetErrorCount(LONG* nCount) override;
    HRESULT STDMETHODCALLTYPE GetNextError(BSTR* error) override;
    HRESULT STDMETHODCALLTYPE AttachDevice() override;
    HRESULT STDMETHODCALLTYPE UnattachDevice() override;
    HRESULT STDMETHODCALLTYPE GetDeviceModel(BSTR* model) override;
    HRESULT STDMETHODCALLTYPE AddWaypoint(VARIANT latitude, VARIANT longitude, BSTR* label,
                                          BSTR* cmt, LONG found) override;
    HRESULT STDMETHODCALLTYPE AddGeocache(BSTR* id, BSTR* label, VARIANT latitude,
                                          VARIANT longitude, BSTR* type, BSTR* cmt_header,
                                          BSTR* cmt_body, BSTR* cmt_footer,
                                          LONG found) override;

    // IObjectWithSite
    HRESULT STDMETHODCALLTYPE SetSite(IUnknown* site) override;
    HRESULT STDMETHODCALLTYPE GetSite(REFIID riid, void** site) override;

    // Makes IQXBHO's dispatch calls reach this class's methods; the module does it once.
    static void RegisterDispatchBinding();

private:
    // The object's DWebBrowserEvents2 sink, handed only to the browser's connection point. It
    // shares the object's reference count, so a live connection keeps the object alive.
    class EventSink final : public IDispatch {
    public:
        explicit EventSink(CQXBHO& owner) : owner_(owner) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
        ULONG STDMETHODCALLTYPE AddRef() override { return owner_.AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return owner_.Release(); }
        HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
        HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
        HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count,
                                                LCID locale, DISPID* ids) override;
        HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID riid, LCID locale, WORD flags,
                                         DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                         UINT* argError) override;

    private:
        CQXBHO& owner_;
    };

    void OnBeforeNavigate2(DISPPARAMS* params);
    void OnNavigateComplete2(DISPPARAMS* params);
    void OnDocumentComplete(DISPPARAMS* params);
    void OnDownloadBegin();
    void PublishOnWindow(IWebBrowser2* browser);
    void Disconnect();

    // Declaration order is destruction order reversed: the facade goes first, then the
    // browser, then the site.
    ComPtr<IUnknown> site_;
    DWORD cookie_ = kNoConnection;
    LONG refCount_ = 0;
    BOOL connected_ = FALSE;
    bool topLevelNavigating_ = false;
    ComPtr<IWebBrowser2> browser_;
    qxie::QXBHOMethods<qxplugin::DeviceInterface> methods_;
    EventSink sink_{*this};
};

#endif
