/*
 * Plays a browser showing one page, as a single heap block whose six COM interfaces share one
 * reference count, so that a test can drive a helper object without a real browser. A helper given
 * the browser can find the connection point and advise its sink, which TestPage_Fire then calls
 * with events. From the browser the helper can reach the document, the window and the script
 * object, where it ensures a property and puts a value into it; TestPage_Published hands that
 * value to the test. COBJMACROS must precede the headers, which then define calls such as
 * IDispatch_Release.
 */
#define COBJMACROS
#include "TestPage.h"

#include <dispex.h>
#include <exdisp.h>
#include <exdispid.h>
#include <mshtml.h>
#include <ocidl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

// The one id that ScriptGetDispID hands out and ScriptInvokeEx accepts. It is positive, which
// keeps it apart from the standard DISPIDs, which are zero or negative.
#define PUBLISHED_ID 1000

// Each interface member holds just a pointer to its table of functions, so its address is the COM
// interface pointer, and PAGE_OF leads from there back to the page.
struct TestPage {
    IWebBrowser2 browser;
    IConnectionPointContainer container;
    IConnectionPoint point;
    IHTMLDocument2 document;
    IHTMLWindow2 window;
    IDispatchEx script;
    // Counts the references to all the interfaces together; the page lives until the last one
    // goes. The plain increments require that the page be used from one thread at a time.
    ULONG references;
    IDispatch* sink;  // the one connection this point takes
    wchar_t readyState[32];
    int publishCount;
    VARIANT property;
};

// Subtracts the member's offset. With 8-byte pointers container sits at offset 8, so the interface
// pointer 0x1008 belongs to the page at 0x1000. Naming the wrong member would compile and give a
// wrong address.
#define PAGE_OF(pointer, member) \
    ((TestPage*)((char*)(pointer) - offsetof(TestPage, member)))

// Serves the browser and its container, and answers IUnknown with the browser's address from both,
// as COM requires of one object. The older browser interfaces get the same pointer because
// IWebBrowser2 extends them.
static HRESULT PageQueryInterface(TestPage* page, REFIID riid, void** object) {
    if (object == NULL) return E_POINTER;
    *object = NULL;
    if (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_IDispatch) ||
        IsEqualIID(riid, &IID_IWebBrowser2) || IsEqualIID(riid, &IID_IWebBrowserApp) ||
        IsEqualIID(riid, &IID_IWebBrowser)) {
        *object = &page->browser;
    } else if (IsEqualIID(riid, &IID_IConnectionPointContainer)) {
        *object = &page->container;
    } else {
        return E_NOINTERFACE;
    }
    page->references++;
    return S_OK;
}

// The count is kept in n because the page may be freed before it is returned. The page owns the
// published value and the sink, and gives both up with its last reference.
static ULONG PageRelease(TestPage* page) {
    ULONG n = --page->references;
    if (n == 0) {
        VariantClear(&page->property);
        if (page->sink != NULL) IDispatch_Release(page->sink);
        free(page);
    }
    return n;
}

/* ---- the browser ---- */

static HRESULT STDMETHODCALLTYPE BrowserQueryInterface(IWebBrowser2* This, REFIID riid,
                                                       void** object) {
    return PageQueryInterface(PAGE_OF(This, browser), riid, object);
}
static ULONG STDMETHODCALLTYPE BrowserAddRef(IWebBrowser2* This) {
    return ++PAGE_OF(This, browser)->references;
}
static ULONG STDMETHODCALLTYPE BrowserRelease(IWebBrowser2* This) {
    return PageRelease(PAGE_OF(This, browser));
}
static HRESULT STDMETHODCALLTYPE BrowserGetDocument(IWebBrowser2* This, IDispatch** document) {
    TestPage* page = PAGE_OF(This, browser);
    if (document == NULL) return E_POINTER;
    *document = (IDispatch*)&page->document;
    page->references++;
    return S_OK;
}

// Functions not named here are null pointers, so code that calls another browser method needs it
// added first.
static IWebBrowser2Vtbl browserVtbl = {
    .QueryInterface = BrowserQueryInterface,
    .AddRef = BrowserAddRef,
    .Release = BrowserRelease,
    .get_Document = BrowserGetDocument,
};

/* ---- its connection point for DWebBrowserEvents2 ---- */

static HRESULT STDMETHODCALLTYPE ContainerQueryInterface(IConnectionPointContainer* This,
                                                         REFIID riid, void** object) {
    return PageQueryInterface(PAGE_OF(This, container), riid, object);
}
static ULONG STDMETHODCALLTYPE ContainerAddRef(IConnectionPointContainer* This) {
    return ++PAGE_OF(This, container)->references;
}
static ULONG STDMETHODCALLTYPE ContainerRelease(IConnectionPointContainer* This) {
    return PageRelease(PAGE_OF(This, container));
}
static HRESULT STDMETHODCALLTYPE ContainerFind(IConnectionPointContainer* This, REFIID riid,
                                               IConnectionPoint** point) {
    TestPage* page = PAGE_OF(This, container);
    if (point == NULL) return E_POINTER;
    *point = NULL;
    if (!IsEqualIID(riid, &DIID_DWebBrowserEvents2)) return CONNECT_E_NOCONNECTION;
    *point = &page->point;
    page->references++;
    return S_OK;
}

static IConnectionPointContainerVtbl containerVtbl = {
    .QueryInterface = ContainerQueryInterface,
    .AddRef = ContainerAddRef,
    .Release = ContainerRelease,
    .FindConnectionPoint = ContainerFind,
};

static HRESULT STDMETHODCALLTYPE PointQueryInterface(IConnectionPoint* This, REFIID riid,
                                                     void** object) {
    TestPage* page = PAGE_OF(This, point);
    if (object == NULL) return E_POINTER;
    if (IsEqualIID(riid, &IID_IConnectionPoint) || IsEqualIID(riid, &IID_IUnknown)) {
        *object = This;
        page->references++;
        return S_OK;
    }
    *object = NULL;
    return E_NOINTERFACE;
}
static ULONG STDMETHODCALLTYPE PointAddRef(IConnectionPoint* This) {
    return ++PAGE_OF(This, point)->references;
}
static ULONG STDMETHODCALLTYPE PointRelease(IConnectionPoint* This) {
    return PageRelease(PAGE_OF(This, point));
}
static HRESULT STDMETHODCALLTYPE PointAdvise(IConnectionPoint* This, IUnknown* sink,
                                             DWORD* cookie) {
    TestPage* page = PAGE_OF(This, point);
    if (sink == NULL || cookie == NULL) return E_POINTER;
    // One sink at a time: a second Advise is refused until Unadvise, so a fixed cookie is enough
    // to identify the connection.
    if (page->sink != NULL) return CONNECT_E_ADVISELIMIT;
    IDispatch* events = NULL;
    // The reference that QueryInterface adds is the one the page keeps in sink.
    if (FAILED(IUnknown_QueryInterface(sink, &DIID_DWebBrowserEvents2, (void**)&events)) ||
        events == NULL) {
        return CONNECT_E_CANNOTCONNECT;
    }
    page->sink = events;
    *cookie = 0x51;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE PointUnadvise(IConnectionPoint* This, DWORD cookie) {
    TestPage* page = PAGE_OF(This, point);
    if (cookie != 0x51 || page->sink == NULL) return CONNECT_E_NOCONNECTION;
    IDispatch* sink = page->sink;
    // Cleared before the release, since Release may run code that comes back to this page and must
    // then find no sink.
    page->sink = NULL;
    IDispatch_Release(sink);
    return S_OK;
}

static IConnectionPointVtbl pointVtbl = {
    .QueryInterface = PointQueryInterface,
    .AddRef = PointAddRef,
    .Release = PointRelease,
    .Advise = PointAdvise,
    .Unadvise = PointUnadvise,
};

/* ---- the document ---- */

static HRESULT STDMETHODCALLTYPE DocumentQueryInterface(IHTMLDocument2* This, REFIID riid,
                                                        void** object) {
    TestPage* page = PAGE_OF(This, document);
    if (object == NULL) return E_POINTER;
    if (IsEqualIID(riid, &IID_IHTMLDocument2) || IsEqualIID(riid, &IID_IDispatch) ||
        IsEqualIID(riid, &IID_IUnknown)) {
        *object = This;
        page->references++;
        return S_OK;
    }
    *object = NULL;
    return E_NOINTERFACE;
}
static ULONG STDMETHODCALLTYPE DocumentAddRef(IHTMLDocument2* This) {
    return ++PAGE_OF(This, document)->references;
}
static ULONG STDMETHODCALLTYPE DocumentRelease(IHTMLDocument2* This) {
    return PageRelease(PAGE_OF(This, document));
}
static HRESULT STDMETHODCALLTYPE DocumentParentWindow(IHTMLDocument2* This, IHTMLWindow2** window) {
    TestPage* page = PAGE_OF(This, document);
    if (window == NULL) return E_POINTER;
    *window = &page->window;
    page->references++;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE DocumentReadyState(IHTMLDocument2* This, BSTR* state) {
    TestPage* page = PAGE_OF(This, document);
    if (state == NULL) return E_POINTER;
    *state = SysAllocString(page->readyState);
    return *state == NULL ? E_OUTOFMEMORY : S_OK;
}

static IHTMLDocument2Vtbl documentVtbl = {
    .QueryInterface = DocumentQueryInterface,
    .AddRef = DocumentAddRef,
    .Release = DocumentRelease,
    .get_parentWindow = DocumentParentWindow,
    .get_readyState = DocumentReadyState,
};

/* ---- the script window ---- */

static HRESULT WindowQueryInterface(TestPage* page, REFIID riid, void** object) {
    if (object == NULL) return E_POINTER;
    *object = NULL;
    // IHTMLWindow2 derives from IDispatch, yet a request for IDispatch leads to the script object,
    // the one that implements GetDispID and InvokeEx. IUnknown gives the window from either side,
    // so both count as one COM object.
    if (IsEqualIID(riid, &IID_IHTMLWindow2) || IsEqualIID(riid, &IID_IUnknown)) {
        *object = &page->window;
    } else if (IsEqualIID(riid, &IID_IDispatchEx) || IsEqualIID(riid, &IID_IDispatch)) {
        *object = &page->script;
    } else {
        return E_NOINTERFACE;
    }
    page->references++;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE HtmlWindowQueryInterface(IHTMLWindow2* This, REFIID riid,
                                                          void** object) {
    return WindowQueryInterface(PAGE_OF(This, window), riid, object);
}
static ULONG STDMETHODCALLTYPE HtmlWindowAddRef(IHTMLWindow2* This) {
    return ++PAGE_OF(This, window)->references;
}
static ULONG STDMETHODCALLTYPE HtmlWindowRelease(IHTMLWindow2* This) {
    return PageRelease(PAGE_OF(This, window));
}

static IHTMLWindow2Vtbl windowVtbl = {
    .QueryInterface = HtmlWindowQueryInterface,
    .AddRef = HtmlWindowAddRef,
    .Release = HtmlWindowRelease,
};

static HRESULT STDMETHODCALLTYPE ScriptQueryInterface(IDispatchEx* This, REFIID riid,
                                                      void** object) {
    return WindowQueryInterface(PAGE_OF(This, script), riid, object);
}
static ULONG STDMETHODCALLTYPE ScriptAddRef(IDispatchEx* This) {
    return ++PAGE_OF(This, script)->references;
}
static ULONG STDMETHODCALLTYPE ScriptRelease(IDispatchEx* This) {
    return PageRelease(PAGE_OF(This, script));
}
static HRESULT STDMETHODCALLTYPE ScriptGetDispID(IDispatchEx* This, BSTR name, DWORD flags,
                                                 DISPID* id) {
    (void)This;
    if (id == NULL) return E_POINTER;
    *id = DISPID_UNKNOWN;
    if (name == NULL || wcscmp(name, L"VantrelQXExchange") != 0) return DISP_E_UNKNOWNNAME;
    // A script window has no such property of its own until one is ensured.
    if ((flags & fdexNameEnsure) == 0) return DISP_E_UNKNOWNNAME;
    *id = PUBLISHED_ID;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE ScriptInvokeEx(IDispatchEx* This, DISPID id, LCID locale,
                                                WORD flags, DISPPARAMS* params, VARIANT* result,
                                                EXCEPINFO* exception, IServiceProvider* caller) {
    TestPage* page = PAGE_OF(This, script);
    (void)locale;
    (void)result;
    (void)exception;
    (void)caller;
    if (id != PUBLISHED_ID) return DISP_E_MEMBERNOTFOUND;
    // Takes a plain property put only: flags must equal DISPATCH_PROPERTYPUT with nothing added,
    // and the single argument must be named DISPID_PROPERTYPUT, as Automation asks of a put.
    if (flags != DISPATCH_PROPERTYPUT || params == NULL || params->cArgs != 1 ||
        params->cNamedArgs != 1 || params->rgdispidNamedArgs == NULL ||
        params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
        return DISP_E_PARAMNOTOPTIONAL;
    }
    // VariantCopy releases the value held before and adds a reference to a new object. A second
    // put therefore replaces the first and brings publishCount to 2.
    HRESULT hr = VariantCopy(&page->property, &params->rgvarg[0]);
    if (SUCCEEDED(hr)) page->publishCount++;
    return hr;
}

static IDispatchExVtbl scriptVtbl = {
    .QueryInterface = ScriptQueryInterface,
    .AddRef = ScriptAddRef,
    .Release = ScriptRelease,
    .GetDispID = ScriptGetDispID,
    .InvokeEx = ScriptInvokeEx,
};

/* ---- the test's side ---- */

TestPage* TestPage_Create(void) {
    // calloc leaves the sink null and publishCount at 0, so the steps below set only what must
    // differ from zero.
    TestPage* page = calloc(1, sizeof *page);
    if (page == NULL) return NULL;
    page->browser.lpVtbl = &browserVtbl;
    page->container.lpVtbl = &containerVtbl;
    page->point.lpVtbl = &pointVtbl;
    page->document.lpVtbl = &documentVtbl;
    page->window.lpVtbl = &windowVtbl;
    page->script.lpVtbl = &scriptVtbl;
    page->references = 1;
    wcscpy(page->readyState, L"loading");
    VariantInit(&page->property);
    return page;
}

// Adds no reference, so the pointer is good only while the page is kept alive by someone else's.
IUnknown* TestPage_Browser(TestPage* page) { return (IUnknown*)&page->browser; }

ULONG TestPage_Release(TestPage* page) { return PageRelease(page); }

ULONG TestPage_References(const TestPage* page) { return page->references; }

int TestPage_SinkCount(const TestPage* page) { return page->sink != NULL ? 1 : 0; }

// The page an event concerns is passed as about; it may differ from the page that fires, or be
// null.
void TestPage_Fire(TestPage* page, DISPID event, TestPage* about) {
    if (page->sink == NULL) return;
    VARIANT args[7];
    for (int i = 0; i < 7; ++i) VariantInit(&args[i]);
    VARIANT_BOOL cancel = VARIANT_FALSE;
    UINT count = 0;
    switch (event) {
        case DISPID_BEFORENAVIGATE2:
            count = 7;  // pDisp, URL, Flags, TargetFrameName, PostData, Headers, Cancel
            // Cancel travels by reference, so the sink writes its answer into the local variable,
            // which outlives the call.
            args[0].vt = VT_BOOL | VT_BYREF;
            args[0].pboolVal = &cancel;
            break;
        case DISPID_NAVIGATECOMPLETE2:
        case DISPID_DOCUMENTCOMPLETE:
            count = 2;  // pDisp, URL
            break;
        default:
            count = 0;
            break;
    }
    if (count > 0) {
        // Arguments travel last first: pDisp, the first, is the last element.
        args[count - 1].vt = VT_DISPATCH;
        // With 7 arguments pDisp is args[6] and Cancel is args[0]; with 2, pDisp is args[1]. The
        // others stay VT_EMPTY. The pointer is lent without a reference, so nothing is cleared
        // afterwards.
        args[count - 1].pdispVal = about != NULL ? (IDispatch*)&about->browser : NULL;
    }
    DISPPARAMS params = {count > 0 ? args : NULL, NULL, count, 0};
    // The handler may call Unadvise, which drops the page's reference; the one added here keeps
    // the sink alive until Invoke returns.
    IDispatch* sink = page->sink;
    IDispatch_AddRef(sink);
    IDispatch_Invoke(sink, event, &IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, NULL,
                     NULL, NULL);
    IDispatch_Release(sink);
}

void TestPage_SetReadyState(TestPage* page, const wchar_t* state) {
    // wcsncpy writes no terminator when state has 31 or more characters, so the last element is
    // set by hand and longer text is cut to 31.
    wcsncpy(page->readyState, state, 31);
    page->readyState[31] = 0;
}

int TestPage_PublishCount(const TestPage* page) { return page->publishCount; }

IDispatch* TestPage_Published(TestPage* page) {
    // The answer is NULL unless the property holds a dispatch object. Otherwise the caller gets a
    // reference of its own to release, which stays good after TestPage_ClearWindow.
    if (page->property.vt != VT_DISPATCH || page->property.pdispVal == NULL) return NULL;
    IDispatch_AddRef(page->property.pdispVal);
    return page->property.pdispVal;
}

// Gives up only the page's own reference and leaves the property empty; publishCount keeps its
// value.
void TestPage_ClearWindow(TestPage* page) { VariantClear(&page->property); }
