// The whole road: the browser loads the registered helper object, page script finds
// "VantrelQXExchange" on its window and sends a waypoint and a geocache to a simulated receiver
// on a virtual bus, then reads the error queue back.
#include <sys/stat.h>

#include <cmath>
#include <iterator>
#include <type_traits>

#include "ServerHarness.h"
#include "VirtualBusReceiver.h"
#include "com/Resources.h"
#include "com/TypeLib.h"

namespace fakeie {
namespace {

// Each test starts with the module registered, one helper object sited in a browser whose page has
// finished loading, and a simulated receiver on its own bus directory. No device is attached yet;
// a test does that through script.
class PageEndToEnd : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        std::string bus = dir_ + "/bus";
        // The receiver and the environment variable are given the same path, so that both ends
        // meet on one bus. The directory lies under the test's own dir_.
        ASSERT_EQ(::mkdir(bus.c_str(), 0700), 0);
        ::setenv("QX_VIRTUAL_BUS", bus.c_str(), 1);
        sim::Config config;
        config.identity.modelName = "QX 320";
        config.identity.serial = "QX000042";
        receiver_.reset(new sim::VirtualBusReceiver(bus, "qx-ie", config));

        // Registration has to come first, because the next step loads the server through what was
        // registered.
        ASSERT_EQ(CallRegistration(QX_IE_MODULE_PATH, true), S_OK);
        LoadRegisteredServer();
        ComPtr<IUnknown> helper = CreateHelper();
        ASSERT_EQ(helper->QueryInterface(IID_IObjectWithSite, site_.OutVoid()), S_OK);
        // A new fake already counts one reference, and Attach takes that one over instead of
        // adding a second, so the browser is destroyed when its last holder lets go.
        browser_ = ComPtr<FakeBrowser>::Attach(new FakeBrowser);
        ASSERT_EQ(site_->SetSite(static_cast<IWebBrowser2*>(browser_.Get())), S_OK);
        // These events must follow SetSite: the helper can only connect to the browser's events
        // once it knows the browser, and an event fired earlier would find no sink.
        browser_->FireBeforeNavigate2(browser_.Get());
        browser_->FireNavigateComplete2(browser_.Get());
        browser_->FireDocumentComplete(browser_.Get());
    }
    // Lets go of every object that came from the module before asking whether it can unload. The
    // null checks matter because this also runs when an ASSERT in SetUp stopped it halfway.
    void TearDown() override {
        script_.reset();
        if (site_) site_->SetSite(nullptr);
        site_.Reset();
        // The window's property holds a reference to the published object. Clearing it drops that
        // reference even if something still holds the window.
        if (browser_) browser_->Window()->Clear();
        browser_.Reset();
        if (runtime_) {
            factory_.Reset();
            // S_OK means that no object of the module is still counted as alive, so a reference
            // leaked anywhere in a test shows up here.
            EXPECT_EQ(runtime_->CanUnloadNow(), S_OK);
        }
        ServerTest::TearDown();
        receiver_.reset();
        ::unsetenv("QX_VIRTUAL_BUS");
    }

    // What page script does first: find the object on its window.
    PageScript& Script() {
        // The lookup is made once, on first use, and the same object serves the rest of the test.
        // The check is an EXPECT because an ASSERT can't be used in a function that returns a
        // value.
        if (!script_) {
            ComPtr<IDispatch> exchange = browser_->Window()->Property("VantrelQXExchange");
            EXPECT_TRUE(exchange);
            script_.reset(new PageScript(exchange));
        }
        return *script_;
    }
    std::u16string Text(const char16_t* method) {
        VARIANT result;
        VariantInit(&result);
        EXPECT_EQ(Script().Call(method, {}, &result), S_OK);
        EXPECT_EQ(result.vt, VT_BSTR);
        // The characters are copied out before VariantClear frees the BSTR they lie in.
        std::u16string text(BstrView(result.bstrVal));
        VariantClear(&result);
        return text;
    }
    // The result needs no VariantClear, since a VT_I4 owns no memory.
    LONG ErrorCount() {
        VARIANT result;
        VariantInit(&result);
        EXPECT_EQ(Script().Call(u"GetErrorCount", {}, &result), S_OK);
        EXPECT_EQ(result.vt, VT_I4);
        return result.lVal;
    }
    // Takes over the strings in args. Copying the vector copies only the VARIANT structs, so
    // caller and callee share the same BSTRs, and the caller must pass fresh values and not use
    // them afterwards.
    HRESULT CallAndClear(const char16_t* method, std::vector<VARIANT> args) {
        HRESULT hr = Script().Call(method, args);
        ClearAll(args);
        return hr;
    }

    std::unique_ptr<sim::VirtualBusReceiver> receiver_;
    ComPtr<IObjectWithSite> site_;
    ComPtr<FakeBrowser> browser_;
    std::unique_ptr<PageScript> script_;
};

// One session in order: attach, send, compare what the receiver stored, provoke two failures,
// detach. Reading an error removes it, so the count goes from 0 to 2 and, after two reads, back to
// 0.
TEST_F(PageEndToEnd, PageScriptSendsAWaypointAndAGeocacheAndReadsTheQueue) {
    ASSERT_EQ(Script().Call(u"AttachDevice", {}), S_OK);
    EXPECT_EQ(ErrorCount(), 0);
    EXPECT_EQ(Text(u"GetDeviceModel"), u"QX 320");

    // Whole-number coordinates arrive as VT_I4, others as VT_R8.
    ASSERT_EQ(CallAndClear(u"AddWaypoint",
                           {Int(45), Int(-70), Str(u"Bridge"), Str(u"<b>By</b> the river"), Int(0)}),
              S_OK);
    ASSERT_EQ(CallAndClear(u"AddGeocache",
                           {Str(u"GC1A2B3"), Str(u"Old mill"), Dbl(47.3769), Dbl(8.5417),
                            Str(u"Traditional Cache"), Str(u"Header"), Str(u"Body"),
                            Str(u"Footer"), Int(1)}),
              S_OK);
    EXPECT_EQ(ErrorCount(), 0);

    // The pointers found below point into this vector, so it has to outlive them.
    const std::vector<sim::StoredWaypoint> stored = receiver_->GetFirmware().Waypoints();
    ASSERT_EQ(stored.size(), 2u);
    const sim::StoredWaypoint* bridge = nullptr;
    const sim::StoredWaypoint* mill = nullptr;
    // The records are found by label, so the test doesn't depend on the order in which the
    // receiver keeps them.
    for (const auto& w : stored) {
        if (w.label == "Bridge") bridge = &w;
        if (w.label == "Old mill") mill = &w;
    }
    ASSERT_NE(bridge, nullptr);
    ASSERT_NE(mill, nullptr);
    // The tolerance of a millionth of a degree, about 0.1 m of latitude, leaves room for rounding
    // on the way to the receiver and back.
    EXPECT_NEAR(bridge->LatitudeDegrees(), 45.0, 1e-6);
    EXPECT_NEAR(bridge->LongitudeDegrees(), -70.0, 1e-6);
    // The comment was sent as "<b>By</b> the river"; the tags must be gone by the time it is
    // stored.
    EXPECT_EQ(bridge->comment.find('<'), std::string::npos) << bridge->comment;
    EXPECT_NEAR(mill->LatitudeDegrees(), 47.3769, 1e-6);
    EXPECT_NEAR(mill->LongitudeDegrees(), 8.5417, 1e-6);

    // Failures come back through the queue, oldest first, while every call reports success.
    ASSERT_EQ(CallAndClear(u"AddWaypoint", {Int(91), Int(0), Str(u"Too far north"), Str(u""), Int(0)}),
              S_OK);
    // Only the second argument, the label, is at fault here: the id is filled in and the
    // coordinates 1 and 2 are in range.
    ASSERT_EQ(CallAndClear(u"AddGeocache", {Str(u"GC0"), Str(u""), Int(1), Int(2), Str(u""),
                                            Str(u""), Str(u""), Str(u""), Int(0)}),
              S_OK);
    EXPECT_EQ(ErrorCount(), 2);
    EXPECT_EQ(Text(u"GetNextError"),
              u"Error sending waypoint to device. Please try again. Click the Help button to "
              u"view troubleshooting tips.");
    EXPECT_EQ(Text(u"GetNextError"), u"No label specified for geocache.");
    EXPECT_EQ(ErrorCount(), 0);
    // Still the two records from before, so neither refused call stored anything.
    EXPECT_EQ(receiver_->GetFirmware().Waypoints().size(), 2u);

    ASSERT_EQ(Script().Call(u"UnattachDevice", {}), S_OK);
    EXPECT_EQ(Text(u"GetDeviceModel"), u"");
}

// Two helpers from the same loaded module, each sited in its own browser. State shared between
// them would show as an error count in the wrong window.
TEST_F(PageEndToEnd, EachBrowserWindowHasItsOwnDeviceConnectionAndQueue) {
    ComPtr<IUnknown> second = CreateHelper();
    ComPtr<IObjectWithSite> secondSite;
    ASSERT_EQ(second->QueryInterface(IID_IObjectWithSite, secondSite.OutVoid()), S_OK);
    ComPtr<FakeBrowser> otherWindow = ComPtr<FakeBrowser>::Attach(new FakeBrowser);
    ASSERT_EQ(secondSite->SetSite(static_cast<IWebBrowser2*>(otherWindow.Get())), S_OK);
    // Only the completion event is fired here, without the two navigation events of SetUp, and the
    // object must be on the window all the same.
    otherWindow->FireDocumentComplete(otherWindow.Get());
    PageScript other(otherWindow->Window()->Property("VantrelQXExchange"));

    std::vector<VARIANT> args = {Int(1), Int(2), Str(u"Lonely"), Str(u""), Int(0)};
    // This window never attached a device, so the call succeeds but queues an error. The first
    // window's count must stay 0 while this one's becomes 1.
    ASSERT_EQ(other.Call(u"AddWaypoint", args), S_OK);
    ClearAll(args);
    EXPECT_EQ(ErrorCount(), 0);
    VARIANT count;
    VariantInit(&count);
    ASSERT_EQ(other.Call(u"GetErrorCount", {}, &count), S_OK);
    EXPECT_EQ(count.lVal, 1);

    // Undoes the siting as TearDown does for the first window, so that this helper doesn't keep
    // the module from unloading.
    secondSite->SetSite(nullptr);
    otherWindow->Window()->Clear();
}

// The browser calls the interface by vtable slot, not by name: the methods must sit in the
// slots of the scripting interface's published order, after IUnknown's three and IDispatch's
// four, and the type library the module carries must declare them in that order too. Each slot
// is called as a function of its declared signature, with the object as its first argument,
// and what it does shows which method it holds.
TEST_F(PageEndToEnd, EachMethodSitsInTheSlotOfItsDeclaredOrder) {
    const char* const kOrder[] = {"GetPluginVersion", "GetErrorCount",  "GetNextError",
                                  "AttachDevice",     "UnattachDevice", "GetDeviceModel",
                                  "AddWaypoint",      "AddGeocache"};
    // Index 0 is thus slot 7, and AddGeocache, index 7, is slot 14.
    constexpr size_t kFirstSlot = 3 + 4;

    std::string source;
    ASSERT_EQ(LoadResourceFromFile(QX_IE_MODULE_PATH, "TYPELIB", 1, &source), S_OK);
    const TypeLibLibrary library = ParseTypeLibrarySource(source);
    const TypeLibInterface* described = nullptr;
    for (const TypeLibInterface& i : library.interfaces) {
        if (i.name == "IQXBHO") described = &i;
    }
    ASSERT_NE(described, nullptr);
    ASSERT_EQ(described->funcs.size(), std::size(kOrder));
    for (size_t i = 0; i < std::size(kOrder); ++i) {
        // Name and member id are both tied to the position: AddWaypoint, at position 6, must carry
        // 0x60020006.
        EXPECT_EQ(described->funcs[i].name, kOrder[i]) << "position " << i;
        EXPECT_EQ(described->funcs[i].memid, static_cast<MEMBERID>(0x60020000 + i)) << kOrder[i];
    }

    ComPtr<IDispatch> exchange = browser_->Window()->Property("VantrelQXExchange");
    ASSERT_TRUE(exchange);
    void* object = nullptr;
    // The interface is requested by the IID from the type library, which also proves that the
    // object answers to the IID its description declares.
    ASSERT_EQ(exchange->QueryInterface(described->iid, &object), S_OK);
    // A COM interface pointer points at an object whose first word is the address of its table of
    // function pointers.
    void** const slots = *static_cast<void***>(object);
    // The signature argument is a null pointer that is never read; its type alone tells the lambda
    // which function type to cast the slot to.
    auto slot = [&](size_t index, auto* signature) {
        using Function = std::remove_pointer_t<decltype(signature)>;
        return reinterpret_cast<Function*>(slots[kFirstSlot + index]);
    };
    using TextOut = HRESULT(void*, BSTR*);
    using CountOut = HRESULT(void*, LONG*);
    using NoArgs = HRESULT(void*);
    using Waypoint = HRESULT(void*, VARIANT, VARIANT, BSTR*, BSTR*, LONG);
    using Geocache = HRESULT(void*, BSTR*, BSTR*, VARIANT, VARIANT, BSTR*, BSTR*, BSTR*, BSTR*,
                             LONG);
    // Out-parameters get room for any of the kinds, so that a method in the wrong slot writes
    // into the test's memory, not past it.
    union Out {
        BSTR text;
        LONG count;
        void* room[2];
    };
    auto text = [&](size_t index) {
        Out out{};
        EXPECT_EQ(slot(index, static_cast<TextOut*>(nullptr))(object, &out.text), S_OK);
        std::u16string result(BstrView(out.text));
        SysFreeString(out.text);
        return result;
    };
    auto count = [&](size_t index) {
        Out out{};
        EXPECT_EQ(slot(index, static_cast<CountOut*>(nullptr))(object, &out.count), S_OK);
        return out.count;
    };

    EXPECT_EQ(text(0), u"1.0, IE, Build 135821");
    EXPECT_EQ(count(1), 0);
    // The label pointer must be valid although the string is null: a null pointer would return
    // E_POINTER at once, while a null BSTR counts as empty text and reaches the facade, which
    // queues the error that identifies the slot.
    BSTR noLabel = nullptr;
    BSTR id = SysAllocString(u"GC1");
    EXPECT_EQ(slot(6, static_cast<Waypoint*>(nullptr))(object, Dbl(1), Dbl(2), &noLabel, nullptr, 0),
              S_OK);
    EXPECT_EQ(slot(7, static_cast<Geocache*>(nullptr))(object, &id, &noLabel, Dbl(1), Dbl(2),
                                                       nullptr, nullptr, nullptr, nullptr, 0),
              S_OK);
    SysFreeString(id);
    // Two errors are waiting, and their differing texts tell the waypoint slot from the geocache
    // slot.
    ASSERT_EQ(count(1), 2);
    EXPECT_EQ(text(2), u"No label specified for waypoint.");
    EXPECT_EQ(text(2), u"No label specified for geocache.");
    // The model goes from empty to "QX 320" and back to empty, which identifies slots 3, 4 and 5
    // together.
    EXPECT_EQ(text(5), u"");
    EXPECT_EQ(slot(3, static_cast<NoArgs*>(nullptr))(object), S_OK);
    EXPECT_EQ(text(5), u"QX 320");
    EXPECT_EQ(slot(4, static_cast<NoArgs*>(nullptr))(object), S_OK);
    EXPECT_EQ(text(5), u"");
    EXPECT_EQ(count(1), 0);
    // Gives back the reference from QueryInterface. The pointer is raw, so nothing else would, and
    // the unload check in TearDown would fail.
    static_cast<IUnknown*>(object)->Release();
}

}  // namespace
}  // namespace fakeie
