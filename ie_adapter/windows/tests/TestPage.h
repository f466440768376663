// A browser window as Internet Explorer shows it to a helper object, written against the
// platform's own interface declarations (in C, so that every vtable slot is named: a slot the
// page does not implement is null, and an adapter that calls through a wrong slot crashes the
// test instead of passing it). One TestPage is one browser (top-level or frame) with its
// connection point for DWebBrowserEvents2, its current document and the document's script
// window; all of them share the page's one reference count. Single-threaded: the test's
// apartment thread makes every call.
#ifndef QX_IE_WINDOWS_TESTS_TEST_PAGE_H
#define QX_IE_WINDOWS_TESTS_TEST_PAGE_H

#include <windows.h>
#include <oaidl.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TestPage TestPage;

// A new page with one reference (the caller's), a document in ready state "loading" and an
// empty window.
TestPage* TestPage_Create(void);
// The page as its browser: the IUnknown a site is, and the IDispatch an event's pDisp is.
IUnknown* TestPage_Browser(TestPage* page);
ULONG TestPage_Release(TestPage* page);
ULONG TestPage_References(const TestPage* page);

// How many sinks are connected to the page's DWebBrowserEvents2 connection point.
int TestPage_SinkCount(const TestPage* page);
// Sends one navigation event to every connected sink, with the parameters Internet Explorer
// passes for it; `about` is the browser the event concerns (pDisp), null for DownloadBegin.
void TestPage_Fire(TestPage* page, DISPID event, TestPage* about);

// The document's ready state ("loading", "interactive", "complete").
void TestPage_SetReadyState(TestPage* page, const wchar_t* state);

// How often script's property "VantrelQXExchange" was assigned on the page's window, and what
// it holds now (a new reference, or null).
int TestPage_PublishCount(const TestPage* page);
IDispatch* TestPage_Published(TestPage* page);
// The page goes away: its window lets go of the property.
void TestPage_ClearWindow(TestPage* page);

#ifdef __cplusplus
}
#endif

#endif
