// Internet Explorer played through the platform's COM: the registered class is created by its
// CLSID, given a browser of the test's own as its site, publishes itself on the page's script
// window as navigation events arrive, and page script calls it by name through IDispatch (as
// script engines do) and through IQXBHO's vtable in the order the IDL fixes (so that an
// implementation whose method order differs from the type library's fails here).
#include <windows.h>

#include <exdispid.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PageScript.h"
#include "QXPluginForIE_h.h"
#include "ServerUnderTest.h"
#include "TestPage.h"
#include "com/ComPtr.h"

namespace {

using namespace driver;

class BrowserDriverTest : public ::testing::Test {
protected:
    // A build's module is registered for the drivers and unregistered after them; an
    // installed copy is used as its installer registered it.
    static void SetUpTestSuite() {
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        registered_ = driver::IsInstalledCopy() ||
                      driver::RunRegsvr32(driver::ModuleUnderTest(), false) == 0;
    }
    static void TearDownTestSuite() {
        if (!driver::IsInstalledCopy()) driver::RunRegsvr32(driver::ModuleUnderTest(), true);
        ::CoUninitialize();
    }
    void SetUp() override { ASSERT_TRUE(registered_) << "regsvr32 could not register the server."; }

    // A new helper object sited in `page`.
    static ComPtr<IObjectWithSite> SitedHelper(TestPage* page) {
        ComPtr<IObjectWithSite> helper;
        EXPECT_EQ(::CoCreateInstance(CLSID_QXBHO, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IObjectWithSite, helper.OutVoid()),
                  S_OK);
        if (helper) {
            EXPECT_EQ(helper->SetSite(TestPage_Browser(page)), S_OK);
        }
        return helper;
    }

    static inline bool registered_ = false;
};

TEST_F(BrowserDriverTest, ScriptReachesEveryMethodByNameAndThroughTheVtable) {
    Page page;
    ComPtr<IObjectWithSite> helper = SitedHelper(page);
    ASSERT_TRUE(helper);
    EXPECT_EQ(TestPage_SinkCount(page), 1);

    TestPage_Fire(page, DISPID_NAVIGATECOMPLETE2, page);
    ComPtr<IDispatch> script = ComPtr<IDispatch>::Attach(TestPage_Published(page));
    ASSERT_TRUE(script) << "The helper did not publish itself on the page's window.";

    // Names resolve through the registered type library, without regard to case.
    const struct {
        const wchar_t* name;
        DISPID id;
    } names[] = {
        {L"GetPluginVersion", 0x60020000}, {L"GetErrorCount", 0x60020001},
        {L"GetNextError", 0x60020002},     {L"AttachDevice", 0x60020003},
        {L"UnattachDevice", 0x60020004},   {L"GetDeviceModel", 0x60020005},
        {L"AddWaypoint", 0x60020006},      {L"addgeocache", 0x60020007},
    };
    for (const auto& n : names) {
        DISPID id = DISPID_UNKNOWN;
        LPOLESTR name[] = {const_cast<LPOLESTR>(n.name)};
        EXPECT_EQ(script->GetIDsOfNames(IID_NULL, name, 1, LOCALE_USER_DEFAULT, &id), S_OK)
            << Narrow(n.name);
        EXPECT_EQ(id, n.id) << Narrow(n.name);
    }

    VARIANT result;
    ASSERT_EQ(CallByName(script.Get(), L"GetPluginVersion", &result), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(Take(result.bstrVal), kVersion);

    ASSERT_EQ(CallByName(script.Get(), L"GetErrorCount", &result), S_OK);
    ASSERT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 0);

    // No receiver is attached: the waypoint is refused with a message in the queue, which only
    // happens when every argument reached the method.
    BSTR label = SysAllocString(L"GCX1");
    BSTR comment = SysAllocString(L"by name");
    ASSERT_EQ(CallByName(script.Get(), L"AddWaypoint", &result,
                         {Long(45), Double(-70.5), String(label), String(comment), Long(0)}),
              S_OK);
    SysFreeString(label);
    SysFreeString(comment);
    ASSERT_EQ(CallByName(script.Get(), L"GetErrorCount", &result), S_OK);
    EXPECT_EQ(result.lVal, 1);
    ASSERT_EQ(CallByName(script.Get(), L"GetNextError", &result), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_FALSE(Take(result.bstrVal).empty());

    // The same object through the vtable the IDL declares.
    ComPtr<IQXBHO> bho;
    ASSERT_EQ(script->QueryInterface(IID_IQXBHO, bho.OutVoid()), S_OK);
    BSTR text = nullptr;
    EXPECT_EQ(bho->GetPluginVersion(&text), S_OK);
    EXPECT_EQ(Take(text), kVersion);
    LONG count = -1;
    EXPECT_EQ(bho->GetErrorCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    text = SysAllocString(L"not replaced");
    BSTR previous = text;
    EXPECT_EQ(bho->GetNextError(&text), S_OK);
    SysFreeString(previous);
    EXPECT_EQ(Take(text), L"");
    text = nullptr;
    EXPECT_EQ(bho->GetDeviceModel(&text), S_OK);
    EXPECT_EQ(Take(text), L"");
    EXPECT_EQ(bho->UnattachDevice(), S_OK);
    VARIANT latitude = Double(45.0);
    VARIANT longitude = Double(-70.0);
    EXPECT_EQ(bho->AddWaypoint(latitude, longitude, nullptr, nullptr, 0), E_POINTER);
    BSTR id = SysAllocString(L"GC1");
    EXPECT_EQ(bho->AddGeocache(&id, nullptr, latitude, longitude, nullptr, nullptr, nullptr,
                               nullptr, 0),
              E_POINTER);
    SysFreeString(id);
    count = -1;
    EXPECT_EQ(bho->GetErrorCount(&count), S_OK);
    EXPECT_EQ(count, 0) << "A refused call reached the device facade.";

    EXPECT_EQ(helper->SetSite(nullptr), S_OK);
    EXPECT_EQ(TestPage_SinkCount(page), 0);
}

TEST_F(BrowserDriverTest, NavigationEventsPublishOnTheRightWindows) {
    Page top;
    Page frame;
    ComPtr<IObjectWithSite> helper = SitedHelper(top);
    ASSERT_TRUE(helper);

    const struct {
        const char* what;
        DISPID event;
        TestPage* about;
        const wchar_t* readyState;  // the top document's, before the event
        int topPublished;
        int framePublished;
    } steps[] = {
        {"top BeforeNavigate2", DISPID_BEFORENAVIGATE2, top, L"loading", 0, 0},
        {"DownloadBegin while the top navigates", DISPID_DOWNLOADBEGIN, nullptr, L"loading", 0, 0},
        {"frame NavigateComplete2", DISPID_NAVIGATECOMPLETE2, frame, L"loading", 0, 1},
        {"frame BeforeNavigate2", DISPID_BEFORENAVIGATE2, frame, L"loading", 0, 1},
        {"top DocumentComplete", DISPID_DOCUMENTCOMPLETE, top, L"interactive", 1, 1},
        {"DownloadBegin, interactive", DISPID_DOWNLOADBEGIN, nullptr, L"interactive", 2, 1},
        {"DownloadBegin, complete", DISPID_DOWNLOADBEGIN, nullptr, L"complete", 2, 1},
        {"frame DocumentComplete", DISPID_DOCUMENTCOMPLETE, frame, L"complete", 2, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        TestPage_SetReadyState(top, step.readyState);
        TestPage_Fire(top, step.event, step.about);
        EXPECT_EQ(TestPage_PublishCount(top), step.topPublished);
        EXPECT_EQ(TestPage_PublishCount(frame), step.framePublished);
    }

    EXPECT_EQ(helper->SetSite(nullptr), S_OK);
    EXPECT_EQ(TestPage_SinkCount(top), 0);
}

TEST_F(BrowserDriverTest, ReferencesBalanceAndTheModuleMayUnloadAtTheEnd) {
    Page page;
    const ULONG pageReferences = TestPage_References(page);
    {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(::CoGetClassObject(CLSID_QXBHO, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                     factory.OutVoid()),
                  S_OK);
        ComPtr<IUnknown> aggregated;
        EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(0x1), IID_IUnknown,
                                          aggregated.OutVoid()),
                  CLASS_E_NOAGGREGATION);
        EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE) << "A held class factory keeps the module.";
    }
    EXPECT_EQ(ModuleCanUnloadNow(), S_OK);

    {
        ComPtr<IObjectWithSite> helper = SitedHelper(page);
        ASSERT_TRUE(helper);
        wchar_t loaded[MAX_PATH] = {};
        ::GetModuleFileNameW(::GetModuleHandleW(L"QXPluginForIE.dll"), loaded, MAX_PATH);
        EXPECT_EQ(::lstrcmpiW(loaded, driver::ModuleUnderTest().c_str()), 0)
            << "COM loaded " << Narrow(loaded) << " instead of the module under test.";
        TestPage_Fire(page, DISPID_DOCUMENTCOMPLETE, page);
        ASSERT_EQ(TestPage_PublishCount(page), 1);
        EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE);
        ComPtr<IUnknown> site;
        EXPECT_EQ(helper->GetSite(IID_IUnknown, site.OutVoid()), S_OK);
        EXPECT_EQ(site.Get(), TestPage_Browser(page));
        EXPECT_EQ(helper->SetSite(nullptr), S_OK);
    }
    // The window still holds the object for the page's script until the page goes.
    EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE);
    TestPage_ClearWindow(page);
    EXPECT_EQ(ModuleCanUnloadNow(), S_OK);
    EXPECT_EQ(TestPage_References(page), pageReferences)
        << "The helper object kept references to the browser, its document or its window.";
}

}  // namespace
