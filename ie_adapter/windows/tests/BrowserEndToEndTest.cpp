// The whole road on Windows: the registered helper object, created through COM, publishes
// itself on a page of the test's own; page script attaches to a simulated receiver on a
// loopback virtual bus and sends it a waypoint and a geocache by name through IDispatch; what
// the receiver stored is compared with what script sent, item by item.
#include <windows.h>

#include <exdispid.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "PageScript.h"
#include "QXPluginForIE_h.h"
#include "ServerUnderTest.h"
#include "VirtualBusReceiver.h"
#include "com/ComPtr.h"

namespace {

using namespace driver;

class BrowserEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        char base[MAX_PATH];
        ::GetTempPathA(MAX_PATH, base);
        // The process id keeps test programs that run side by side on separate buses: process 1234
        // gets a directory ending in qx-ie-bus-1234. GetTempPathA ends its path with a backslash,
        // so none is added.
        bus_ = std::string(base) + "qx-ie-bus-" + std::to_string(::GetCurrentProcessId());
        ASSERT_TRUE(::CreateDirectoryA(bus_.c_str(), nullptr));
        // The CRT's copy of the environment, which the device library reads, and the process's.
        ASSERT_EQ(::_putenv_s("QX_VIRTUAL_BUS", bus_.c_str()), 0);
        sim::Config config;
        config.identity.modelName = "QX 320";
        config.identity.serial = "QX000042";
        receiver_ = std::make_unique<sim::VirtualBusReceiver>(bus_, "qx-ie", config);

        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // Registration comes first, because CoCreateInstance finds the module through the
        // registry.
        ASSERT_EQ(RunRegsvr32(ModuleUnderTest(), false), 0u);
        ASSERT_EQ(::CoCreateInstance(CLSID_QXBHO, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IObjectWithSite, helper_.OutVoid()),
                  S_OK);
        ASSERT_EQ(helper_->SetSite(TestPage_Browser(page_)), S_OK);
        // SetSite gives the helper its chance to connect an event sink; without one TestPage_Fire
        // does nothing and the test stops at script_ below. The page is both source and subject of
        // each event, as in a top-level navigation.
        TestPage_Fire(page_, DISPID_BEFORENAVIGATE2, page_);
        TestPage_Fire(page_, DISPID_NAVIGATECOMPLETE2, page_);
        TestPage_Fire(page_, DISPID_DOCUMENTCOMPLETE, page_);
        script_ = ComPtr<IDispatch>::Attach(TestPage_Published(page_));
        ASSERT_TRUE(script_);
    }

    void TearDown() override {
        // The test's pointers, the helper's connection to the page and the copy in the page's
        // window all go before the unload check, because DllCanUnloadNow answers S_OK only when no
        // object of the module is still in use.
        script_.Reset();
        if (helper_) helper_->SetSite(nullptr);
        helper_.Reset();
        TestPage_ClearWindow(page_);
        EXPECT_EQ(ModuleCanUnloadNow(), S_OK);
        RunRegsvr32(ModuleUnderTest(), true);
        ::CoUninitialize();
        // RemoveDirectoryA takes only an empty directory, so the receiver on that bus goes first.
        receiver_.reset();
        ::_putenv_s("QX_VIRTUAL_BUS", "");
        ::RemoveDirectoryA(bus_.c_str());
    }

    // Returns the HRESULT alone and drops the value script would get. Success here does not mean
    // that the receiver took the data; the test asks ErrorCount for that.
    HRESULT Call(const wchar_t* method, std::initializer_list<VARIANT> args = {}) {
        VARIANT result;
        HRESULT hr = CallByName(script_.Get(), method, &result, args);
        VariantClear(&result);
        return hr;
    }
    std::wstring Text(const wchar_t* method) {
        VARIANT result;
        EXPECT_EQ(CallByName(script_.Get(), method, &result), S_OK);
        EXPECT_EQ(result.vt, VT_BSTR);
        return result.vt == VT_BSTR ? Take(result.bstrVal) : std::wstring();
    }
    LONG ErrorCount() {
        VARIANT result;
        EXPECT_EQ(CallByName(script_.Get(), L"GetErrorCount", &result), S_OK);
        EXPECT_EQ(result.vt, VT_I4);
        return result.lVal;
    }

    // Strings that script passes, freed with the test.
    VARIANT Str(const wchar_t* text) {
        // The VARIANT only borrows the BSTR, which strings_ keeps until the fixture is destroyed.
        // Growth of the vector moves the owners and not the strings, so values made earlier in the
        // same argument list stay valid.
        strings_.emplace_back(SysAllocString(text), &SysFreeString);
        return String(strings_.back().get());
    }

    std::string bus_;
    std::unique_ptr<sim::VirtualBusReceiver> receiver_;
    Page page_;
    ComPtr<IObjectWithSite> helper_;
    ComPtr<IDispatch> script_;
    std::vector<std::unique_ptr<OLECHAR, decltype(&SysFreeString)>> strings_;
};

TEST_F(BrowserEndToEndTest, PageScriptSendsAWaypointAndAGeocacheThatTheReceiverStores) {
    ASSERT_EQ(Call(L"AttachDevice"), S_OK);
    EXPECT_EQ(ErrorCount(), 0);
    EXPECT_EQ(Text(L"GetDeviceModel"), L"QX 320");

    ASSERT_EQ(Call(L"AddWaypoint", {Long(45), Long(-70), Str(L"Bridge"),
                                    Str(L"<b>By</b> the river"), Long(0)}),
              S_OK);
    ASSERT_EQ(Call(L"AddGeocache", {Str(L"GC1A2B3"), Str(L"Old mill"), Double(47.3769),
                                    Double(8.5417), Str(L"Traditional Cache"), Str(L"Header"),
                                    Str(L"Body"), Str(L"Footer"), Long(1)}),
              S_OK);
    EXPECT_EQ(ErrorCount(), 0);

    const std::vector<sim::StoredWaypoint> stored = receiver_->GetFirmware().Waypoints();
    ASSERT_EQ(stored.size(), 2u);
    const sim::StoredWaypoint* bridge = nullptr;
    const sim::StoredWaypoint* mill = nullptr;
    for (const auto& w : stored) {
        if (w.label == "Bridge") bridge = &w;
        if (w.label == "Old mill") mill = &w;
    }
    ASSERT_NE(bridge, nullptr);
    ASSERT_NE(mill, nullptr);
    EXPECT_NEAR(bridge->LatitudeDegrees(), 45.0, 1e-6);
    EXPECT_NEAR(bridge->LongitudeDegrees(), -70.0, 1e-6);
    // The tags around the first word are gone, while the text between them stays.
    EXPECT_EQ(bridge->comment, "By the river");
    EXPECT_NEAR(mill->LatitudeDegrees(), 47.3769, 1e-6);
    EXPECT_NEAR(mill->LongitudeDegrees(), 8.5417, 1e-6);
    EXPECT_NE(mill->comment.find("Body"), std::string::npos) << mill->comment;

    // A refused waypoint is a message in the queue while the call reports success.
    ASSERT_EQ(Call(L"AddWaypoint", {Long(91), Long(0), Str(L"Too far north"), Str(L""), Long(0)}),
              S_OK);
    // Latitude 91 is past the limit of 90 degrees: the count goes from 0 to 1, and the receiver
    // still holds just the two earlier waypoints.
    EXPECT_EQ(ErrorCount(), 1);
    EXPECT_FALSE(Text(L"GetNextError").empty());
    EXPECT_EQ(receiver_->GetFirmware().Waypoints().size(), 2u);

    ASSERT_EQ(Call(L"UnattachDevice"), S_OK);
    // Without a device the model is an empty string and not a failed call, since Text also expects
    // S_OK.
    EXPECT_EQ(Text(L"GetDeviceModel"), L"");
}

// Pages often pass coordinates as text. Under a German user locale the user's conversion reads
// "8.5" as 85 and under a French one refuses it; the waypoint must land where the page meant
// whatever the user's settings. ctest runs this once more under each of those locales
// (QX_EXPECTED_USER_LOCALE names the one it must be running under).
TEST_F(BrowserEndToEndTest, CoordinatesGivenAsTextMeanTheSameInEveryUserLocale) {
    char expected[LOCALE_NAME_MAX_LENGTH] = {};
    if (::GetEnvironmentVariableA("QX_EXPECTED_USER_LOCALE", expected, sizeof expected) > 0) {
        wchar_t running[LOCALE_NAME_MAX_LENGTH] = {};
        ::GetUserDefaultLocaleName(running, LOCALE_NAME_MAX_LENGTH);
        ASSERT_EQ(std::wstring(running), std::wstring(expected, expected + std::strlen(expected)))
            << "the test is not running under the locale it is meant for";
    }
    ASSERT_EQ(Call(L"AttachDevice"), S_OK);
    ASSERT_EQ(Call(L"AddWaypoint", {Str(L"47.3769"), Str(L"8.5"), Str(L"Text"), Str(L""), Long(0)}),
              S_OK);
    ASSERT_EQ(Call(L"AddGeocache", {Str(L"GC1"), Str(L"Cache"), Str(L"-33.25"), Str(L"151.125"),
                                    Str(L"Traditional Cache"), Str(L""), Str(L""), Str(L""),
                                    Long(0)}),
              S_OK);
    EXPECT_EQ(ErrorCount(), 0);
    const std::vector<sim::StoredWaypoint> stored = receiver_->GetFirmware().Waypoints();
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& w : stored) {
        SCOPED_TRACE(w.label);
        const bool text = w.label == "Text";
        EXPECT_NEAR(w.LatitudeDegrees(), text ? 47.3769 : -33.25, 1e-6);
        EXPECT_NEAR(w.LongitudeDegrees(), text ? 8.5 : 151.125, 1e-6);
    }
}

}  // namespace
