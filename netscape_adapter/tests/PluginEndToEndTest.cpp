// Page script in a browser that has loaded the plugin, against simulated receivers on a
// temporary virtual bus. The plugin loads the device library from the installation directory.
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "BrowserDriver.h"
#include "VirtualBusReceiver.h"

namespace {

using driver::Allocator;
using driver::Browser;
using driver::ErrorCount;
using driver::NextError;
using driver::PeerHandle;
using driver::Registry;
using driver::Take;
namespace script = driver;

class PageScriptEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/qx-netscape-bus-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        BusDirectory() = pattern;
        ::setenv("QX_VIRTUAL_BUS", pattern, 1);
    }
    static void TearDownTestSuite() { ::rmdir(BusDirectory().c_str()); }
    static std::string& BusDirectory() {
        static std::string directory;
        return directory;
    }

    void SetUp() override {
        registry_.SetInstPath(QX_DEVICE_LIBRARY_DIRECTORY);
        ASSERT_EQ(browser_.Initialize(), NPERR_NO_ERROR);
        ASSERT_EQ(browser_.New(instance_), NPERR_NO_ERROR);
        peer_ = browser_.Peer(instance_);
        ASSERT_TRUE(peer_);
    }
    void TearDown() override {
        peer_.reset();
        EXPECT_EQ(browser_.Funcs().destroy(&instance_, nullptr), NPERR_NO_ERROR);
        EXPECT_EQ(Allocator::Outstanding(), 0u) << "blocks handed to the browser were not freed";
    }

    std::unique_ptr<sim::VirtualBusReceiver> Plug(const std::string& name,
                                                  const std::string& model,
                                                  sim::Config config = sim::Config()) {
        config.identity.modelName = model;
        config.identity.serial = name;
        return std::unique_ptr<sim::VirtualBusReceiver>(
            new sim::VirtualBusReceiver(BusDirectory(), name, config));
    }

    std::string DeviceModel() {
        char* model = nullptr;
        EXPECT_EQ(peer_->GetDeviceModel(&model), NS_OK);
        return Take(model);
    }

    Registry registry_;
    Browser browser_;
    NPP_t instance_{};
    PeerHandle peer_;
};

TEST_F(PageScriptEndToEnd, PageSendsAWaypointAndAGeocacheInLatin1AndReadsUtf8Back) {
    // The receiver reports its model in ISO-8859-1, as on the wire.
    auto receiver = Plug("qx-page", "QX 320 Caf\xE9");
    EXPECT_EQ(peer_->AttachDevice(), NS_OK);
    EXPECT_EQ(ErrorCount(*peer_), 0);
    EXPECT_EQ(DeviceModel(), "QX 320 Caf\xC3\xA9");

    EXPECT_EQ(peer_->AddWaypoint(47.5, 8.25, "Caf\xE9 <b>Bridge</b>", "<p>By the bridge.</p>", 0),
              NS_OK);
    EXPECT_EQ(peer_->AddGeocache("GC1A2B", "GC1A2B Mill", -33.5, 151.25, "multi-cache",
                                 "<h3>Multi</h3>", "Count the <i>windows</i>.", nullptr, 0),
              NS_OK);
    EXPECT_EQ(ErrorCount(*peer_), 0);

    const std::vector<sim::StoredWaypoint> stored = receiver->GetFirmware().Waypoints();
    ASSERT_EQ(stored.size(), 2u);
    // U+00E9 in the core is the byte 0xE9 on the wire again.
    EXPECT_EQ(stored[0].label, "Caf\xE9 Bridge");
    EXPECT_EQ(stored[0].comment, "\r\n\r\nBy the bridge.");
    EXPECT_NEAR(stored[0].LatitudeDegrees(), 47.5, 1e-6);
    EXPECT_EQ(stored[1].label, "GC1A2B Mill");
    EXPECT_EQ(stored[1].symbol, 161);
    EXPECT_EQ(stored[1].comment, "\r\nMulti\r\nCount the windows.");
    EXPECT_NEAR(stored[1].LongitudeDegrees(), 151.25, 1e-6);

    EXPECT_EQ(peer_->UnattachDevice(), NS_OK);
    EXPECT_EQ(DeviceModel(), "");
}

TEST_F(PageScriptEndToEnd, ReceiverRefusalsAndPageMistakesQueueInOrder) {
    sim::Config config;
    config.refusedLabels = {"Refused"};
    auto receiver = Plug("qx-refuses", "QX 320", config);
    EXPECT_EQ(peer_->AttachDevice(), NS_OK);
    EXPECT_EQ(peer_->AddGeocache("GC1", "Refused", 1.0, 2.0, "traditional", "", "", "", 0), NS_OK);
    EXPECT_EQ(peer_->AddGeocache("GC2", "", 1.0, 2.0, nullptr, nullptr, nullptr, nullptr, 0),
              NS_OK);
    EXPECT_EQ(peer_->AddWaypoint(91.0, 2.0, "Too far north", nullptr, 0), NS_OK);
    EXPECT_EQ(peer_->AddWaypoint(1.0, 2.0, "Fine", nullptr, 1), NS_OK);

    EXPECT_EQ(ErrorCount(*peer_), 3);
    EXPECT_EQ(NextError(*peer_), "The receiver refuses the waypoint label \"Refused\".");
    EXPECT_EQ(NextError(*peer_), "No label specified for geocache.");
    EXPECT_EQ(NextError(*peer_),
              "Error sending waypoint to device. Please try again. Click the Help button to view "
              "troubleshooting tips.");
    EXPECT_EQ(NextError(*peer_), "");
    EXPECT_EQ(ErrorCount(*peer_), 0);
    ASSERT_EQ(receiver->GetFirmware().Waypoints().size(), 1u);
    EXPECT_EQ(receiver->GetFirmware().Waypoints()[0].label, "Fine");
}

TEST_F(PageScriptEndToEnd, PeerKeepsItsReceiverAfterTheElementIsGone) {
    auto receiver = Plug("qx-kept", "QX 640");
    EXPECT_EQ(peer_->AttachDevice(), NS_OK);
    EXPECT_EQ(browser_.Funcs().destroy(&instance_, nullptr), NPERR_NO_ERROR);

    EXPECT_EQ(DeviceModel(), "QX 640");
    EXPECT_EQ(peer_->AddWaypoint(10.0, 20.0, "Orphan", "", 0), NS_OK);
    EXPECT_EQ(ErrorCount(*peer_), 0);
    EXPECT_EQ(receiver->GetFirmware().Waypoints().size(), 1u);
    // Letting go of the last reference stops the device manager with the peer.
}

// The browser calls the peer by vtable slot, not by name: the methods must sit in the slots of
// the interface's published order after nsISupports' three, and the type information that ships
// beside the plugin must declare them in that order too. Each slot is called as a function of
// its declared signature with the object as its first argument; what it does shows which
// method it holds.
TEST_F(PageScriptEndToEnd, EachMethodSitsInTheSlotOfItsDeclaredOrder) {
    const char* const kOrder[] = {"GetPluginVersion", "GetErrorCount",  "GetNextError",
                                  "GetDeviceModel",   "AttachDevice",   "UnattachDevice",
                                  "AddWaypoint",      "AddGeocache"};
    constexpr size_t kFirstSlot = 3;

    std::ifstream in(QX_IDL_FILE);
    std::stringstream idl;
    idl << in.rdbuf();
    const std::string text = idl.str();
    const std::string body = text.substr(text.find("interface nsIVantrelQXExchange"));
    std::vector<std::string> described;
    const std::regex method("\\b(?:string|long|void)\\s+(\\w+)\\s*\\(");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), method);
         it != std::sregex_iterator(); ++it) {
        described.push_back((*it)[1].str());
    }
    EXPECT_EQ(described, std::vector<std::string>(std::begin(kOrder), std::end(kOrder)));

    auto receiver = Plug("qx-slots", "QX 320");
    void* object = peer_.get();
    void** const slots = *static_cast<void***>(object);
    auto slot = [&](size_t index, auto* signature) {
        using Function = std::remove_pointer_t<decltype(signature)>;
        return reinterpret_cast<Function*>(slots[kFirstSlot + index]);
    };
    using TextOut = nsresult(void*, char**);
    using CountOut = nsresult(void*, int32_t*);
    using NoArgs = nsresult(void*);
    using Waypoint = nsresult(void*, double, double, const char*, const char*, int32_t);
    using Geocache = nsresult(void*, const char*, const char*, double, double, const char*,
                              const char*, const char*, const char*, int32_t);
    // Out-parameters get room for any of the kinds, so that a method in the wrong slot writes
    // into the test's memory, not past it.
    union Out {
        char* text;
        int32_t count;
        void* room[2];
    };
    auto textAt = [&](size_t index) {
        Out out{};
        EXPECT_EQ(slot(index, static_cast<TextOut*>(nullptr))(object, &out.text), NS_OK);
        return out.text ? Take(out.text) : std::string("(nothing)");
    };
    auto countAt = [&](size_t index) {
        Out out{};
        EXPECT_EQ(slot(index, static_cast<CountOut*>(nullptr))(object, &out.count), NS_OK);
        return out.count;
    };

    ASSERT_EQ(textAt(0), "1.0, Firefox (Win32), Build 135821");
    ASSERT_EQ(countAt(1), 0);
    ASSERT_EQ(slot(6, static_cast<Waypoint*>(nullptr))(object, 1.0, 2.0, "", nullptr, 0), NS_OK);
    ASSERT_EQ(slot(7, static_cast<Geocache*>(nullptr))(object, "GC1", "", 1.0, 2.0, nullptr,
                                                       nullptr, nullptr, nullptr, 0),
              NS_OK);
    ASSERT_EQ(countAt(1), 2);
    ASSERT_EQ(textAt(2), "No label specified for waypoint.");
    ASSERT_EQ(textAt(2), "No label specified for geocache.");
    // Every check stops the test at once: a method in the wrong slot would next be called with
    // arguments it does not take.
    ASSERT_EQ(textAt(3), "");
    ASSERT_EQ(slot(4, static_cast<NoArgs*>(nullptr))(object), NS_OK);
    ASSERT_EQ(textAt(3), "QX 320");
    ASSERT_EQ(slot(5, static_cast<NoArgs*>(nullptr))(object), NS_OK);
    ASSERT_EQ(textAt(3), "");
    ASSERT_EQ(countAt(1), 0);
}

// The same page through the script bridge, as every current Netscape-API browser scripts a
// plugin: methods by name, numbers as integers or doubles, text as UTF-8. What the receiver
// stores and what script reads back are what the peer gives for the same calls (the first
// test above), and every object and block goes back to the browser.
TEST_F(PageScriptEndToEnd, ScriptBridgeCallsEveryMethodByNameWithThePeersResults) {
    auto receiver = Plug("qx-bridge", "QX 320 Caf\xE9");
    {
        script::Script page(script::ScriptableObjectOf(browser_.Funcs(), instance_));
        ASSERT_NE(page.Object(), nullptr);
        EXPECT_EQ(script::ScriptBridge::Live(), 1);
        for (const char* name : {"GetPluginVersion", "GetErrorCount", "GetNextError",
                                 "GetDeviceModel", "AttachDevice", "UnattachDevice",
                                 "AddWaypoint", "AddGeocache"}) {
            EXPECT_TRUE(page.Has(name)) << name;
        }
        EXPECT_FALSE(page.Has("getPluginVersion"));
        EXPECT_FALSE(page.HasNumbered(0));
        EXPECT_FALSE(page.HasProperty("GetPluginVersion"));
        EXPECT_FALSE(page.Call("NoSuchMethod"));

        EXPECT_EQ(page.CallText("GetPluginVersion"), "1.0, Firefox (Win32), Build 135821");
        ASSERT_TRUE(page.Call("AttachDevice"));
        EXPECT_EQ(page.Type(), NPVariantType_Void);
        EXPECT_EQ(page.Count(), 0);
        EXPECT_EQ(page.CallText("GetDeviceModel"), "QX 320 Caf\xC3\xA9");

        // Latitude as a double, longitude as the integer script makes of a whole number; the
        // label in UTF-8 is stored as the peer's Latin-1 label is.
        ASSERT_TRUE(page.Call("AddWaypoint", {script::Number(47.5), script::Int(8),
                                              script::Text("Caf\xC3\xA9 <b>Bridge</b>"),
                                              script::Text("<p>By the bridge.</p>"),
                                              script::Int(0)}));
        ASSERT_TRUE(page.Call("AddGeocache",
                              {script::Text("GC1A2B"), script::Text("GC1A2B Mill"),
                               script::Number(-33.5), script::Number(151.25),
                               script::Text("multi-cache"), script::Text("<h3>Multi</h3>"),
                               script::Text("Count the <i>windows</i>."), script::Null(),
                               script::Undefined()}) == false)
            << "found must be a number";
        ASSERT_TRUE(page.Call("AddGeocache",
                              {script::Text("GC1A2B"), script::Text("GC1A2B Mill"),
                               script::Number(-33.5), script::Number(151.25),
                               script::Text("multi-cache"), script::Text("<h3>Multi</h3>"),
                               script::Text("Count the <i>windows</i>."), script::Null(),
                               script::Number(0)}));
        EXPECT_EQ(page.Count(), 0);

        // Calls script could not have meant are refused before anything happens: a required
        // text that is not one, a coordinate that is no number nor text, the wrong number of
        // arguments.
        EXPECT_FALSE(page.Call("AddWaypoint", {script::Number(1), script::Number(2),
                                               script::Null(), script::Null(), script::Int(0)}));
        EXPECT_FALSE(page.Call("AddWaypoint", {script::Null(), script::Number(2),
                                               script::Text("Text"), script::Null(),
                                               script::Int(0)}));
        EXPECT_FALSE(page.Call("AddWaypoint", {script::Number(1), script::Number(2)}));
        EXPECT_FALSE(page.Call("GetErrorCount", {script::Int(1)}));

        const std::vector<sim::StoredWaypoint> stored = receiver->GetFirmware().Waypoints();
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored[0].label, "Caf\xE9 Bridge");
        EXPECT_EQ(stored[0].comment, "\r\n\r\nBy the bridge.");
        EXPECT_NEAR(stored[0].LatitudeDegrees(), 47.5, 1e-6);
        EXPECT_NEAR(stored[0].LongitudeDegrees(), 8.0, 1e-6);
        EXPECT_EQ(stored[1].label, "GC1A2B Mill");
        EXPECT_EQ(stored[1].symbol, 161);
        EXPECT_EQ(stored[1].comment, "\r\nMulti\r\nCount the windows.");
        EXPECT_NEAR(stored[1].LongitudeDegrees(), 151.25, 1e-6);

        // Coordinates as text, as pages often pass them, are read as script writes numbers;
        // text that is no number is a bad coordinate the page hears of.
        ASSERT_TRUE(page.Call("AddWaypoint", {script::Text(" 47.3769"), script::Text("-8.5e0"),
                                              script::Text("As text"), script::Null(),
                                              script::Int(0)}));
        EXPECT_EQ(page.Count(), 0);
        ASSERT_EQ(receiver->GetFirmware().Waypoints().size(), 3u);
        EXPECT_NEAR(receiver->GetFirmware().Waypoints()[2].LatitudeDegrees(), 47.3769, 1e-6);
        EXPECT_NEAR(receiver->GetFirmware().Waypoints()[2].LongitudeDegrees(), -8.5, 1e-6);
        ASSERT_TRUE(page.Call("AddWaypoint", {script::Text("47,3769"), script::Text("8.5"),
                                              script::Text("Comma"), script::Null(),
                                              script::Int(0)}));
        EXPECT_EQ(page.Count(), 1);
        EXPECT_EQ(page.CallText("GetNextError"),
                  "Error sending waypoint to device. Please try again. Click the Help button to "
                  "view troubleshooting tips.");
        EXPECT_EQ(receiver->GetFirmware().Waypoints().size(), 3u);

        // A page mistake queues the same sentence as through the peer; the queue is shared.
        ASSERT_TRUE(page.Call("AddWaypoint", {script::Number(1), script::Number(2),
                                              script::Text(""), script::Null(), script::Int(0)}));
        EXPECT_EQ(page.Count(), 1);
        EXPECT_EQ(ErrorCount(*peer_), 1);
        EXPECT_EQ(page.CallText("GetNextError"), "No label specified for waypoint.");
        EXPECT_EQ(page.CallText("GetNextError"), "");

        ASSERT_TRUE(page.Call("UnattachDevice"));
        EXPECT_EQ(page.CallText("GetDeviceModel"), "");

        // The element goes; script still holds the object, which works on.
        EXPECT_EQ(browser_.Funcs().destroy(&instance_, nullptr), NPERR_NO_ERROR);
        EXPECT_EQ(script::ScriptBridge::Live(), 1);
        EXPECT_EQ(page.Count(), 0);
        // New() again for TearDown's destroy.
        ASSERT_EQ(browser_.New(instance_), NPERR_NO_ERROR);
    }
    EXPECT_EQ(script::ScriptBridge::Live(), 0) << "the object was not released in balance";
}

}  // namespace
