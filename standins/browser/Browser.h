// The browser's objects as a Browser Helper Object sees them: the web browser with its
// navigation events, its document and the document's script window. Only the operations the
// helper object calls are declared; a browser (here: the test driver) implements them.
#ifndef QX_STANDINS_BROWSER_H
#define QX_STANDINS_BROWSER_H

#include "com/Com.h"

constexpr IID IID_IWebBrowser2 = {0x6f1e0001, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
// The navigation event interface: a dispatch interface whose events arrive through Invoke.
constexpr IID DIID_DWebBrowserEvents2 = {0x6f1e0001, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
constexpr IID IID_IHTMLDocument2 = {0x6f1e0001, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};
constexpr IID IID_IHTMLWindow2 = {0x6f1e0001, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}};
constexpr IID IID_IDispatchEx = {0x6f1e0001, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}};
constexpr IID IID_IServiceProvider = {0x6f1e0001, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06}};

// DISPIDs of the navigation events. Each event's first parameter (the last element of rgvarg)
// is pDisp, the VT_DISPATCH browser of the page or frame concerned, where the event has one.
constexpr DISPID DISPID_DOWNLOADBEGIN = 106;
constexpr DISPID DISPID_BEFORENAVIGATE2 = 250;
constexpr DISPID DISPID_NAVIGATECOMPLETE2 = 252;
constexpr DISPID DISPID_DOCUMENTCOMPLETE = 259;

// GetDispID flag: create the property when the object has none of that name.
constexpr DWORD fdexNameEnsure = 0x00000002;

class IServiceProvider : public IUnknown {
protected:
    ~IServiceProvider() = default;
};

// The top-level browser and each frame's browser.
class IWebBrowser2 : public IDispatch {
public:
    // The current document's dispatch interface; null while there is none.
    virtual HRESULT get_Document(IDispatch** document) = 0;

protected:
    ~IWebBrowser2() = default;
};

class IHTMLWindow2 : public IDispatch {
protected:
    ~IHTMLWindow2() = default;
};

class IHTMLDocument2 : public IDispatch {
public:
    virtual HRESULT get_parentWindow(IHTMLWindow2** window) = 0;
    // "uninitialized", "loading", "interactive" or "complete"; the caller frees the BSTR.
    virtual HRESULT get_readyState(BSTR* state) = 0;

protected:
    ~IHTMLDocument2() = default;
};

// Script objects whose properties can be created at run time (the page's window).
class IDispatchEx : public IDispatch {
public:
    virtual HRESULT GetDispID(BSTR name, DWORD flags, DISPID* id) = 0;
    virtual HRESULT InvokeEx(DISPID id, LCID locale, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO* exception, IServiceProvider* caller) = 0;

protected:
    ~IDispatchEx() = default;
};

#endif
