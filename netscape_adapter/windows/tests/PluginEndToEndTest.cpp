// Page script in a Netscape-API browser on Windows, against simulated receivers on a loopback
// virtual bus: npqxplugin.dll loaded as a browser loads it, the installation found in the
// machine registry, and the page's calls made by name through the script bridge and, for the
// same page, through the scriptable peer. What each receiver stored is compared with what the
// page sent, item by item, and the two ways' results with each other.
#include <windows.h>

#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VirtualBusReceiver.h"
#include "WindowsBrowser.h"

namespace {

using namespace driver;

// A text as each way of scripting receives it: UTF-8 through the script bridge, one byte per
// character (ISO-8859-1) through the peer's 8-bit strings. A null text is script's null.
struct PageText {
    const char* utf8;
    const char* latin1;
};
constexpr PageText kNoText{nullptr, nullptr};
constexpr PageText Ascii(const char* text) { return PageText{text, text}; }

// What a page learns and what the receiver keeps.
struct Outcome {
    std::string model;
    std::vector<sim::StoredWaypoint> stored;
    std::vector<std::string> messages;  // oldest first
};

// Page script through the script bridge. Numbers go as a script engine passes them: whole
// numbers that fit 32 bits as integers, the others as doubles.
class ScriptWay {
public:
    explicit ScriptWay(NPP_t& instance)
        : page_(ScriptableObjectOf(Plugin::Get().Funcs(), instance)) {}
    bool Ready() const { return page_.Object() != nullptr; }

    void Attach() { EXPECT_TRUE(page_.Call("AttachDevice")); }
    void Detach() { EXPECT_TRUE(page_.Call("UnattachDevice")); }
    std::string Model() { return page_.CallText("GetDeviceModel"); }
    int32_t Count() { return page_.Count(); }
    std::string NextError() { return page_.CallText("GetNextError"); }
    void AddWaypoint(double latitude, double longitude, PageText label, PageText cmt,
                     int32_t found) {
        EXPECT_TRUE(page_.Call("AddWaypoint", {Value(latitude), Value(longitude), Value(label),
                                               Value(cmt), Int(found)}));
    }
    void AddGeocache(PageText id, PageText label, double latitude, double longitude,
                     PageText type, PageText header, PageText body, PageText footer,
                     int32_t found) {
        EXPECT_TRUE(page_.Call("AddGeocache", {Value(id), Value(label), Value(latitude),
                                               Value(longitude), Value(type), Value(header),
                                               Value(body), Value(footer), Int(found)}));
    }
    Script& Page() { return page_; }

private:
    static NPVariant Value(double number) {
        return number == std::trunc(number) && std::fabs(number) < 2147483647.0
                   ? Int(static_cast<int32_t>(number))
                   : Number(number);
    }
    static NPVariant Value(PageText text) { return text.utf8 ? Text(text.utf8) : Null(); }

    Script page_;
};

// The same page through the scriptable peer, reached by the browser's declaration of it.
class PeerWay {
public:
    explicit PeerWay(NPP_t& instance) : peer_(Plugin::Get().Peer(instance)) {}
    ~PeerWay() {
        if (peer_) FunctionsOf(peer_).Release(peer_);
    }
    PeerWay(const PeerWay&) = delete;
    PeerWay& operator=(const PeerWay&) = delete;
    bool Ready() const { return peer_ != nullptr; }

    void Attach() { EXPECT_EQ(Call().AttachDevice(peer_), NS_OK); }
    void Detach() { EXPECT_EQ(Call().UnattachDevice(peer_), NS_OK); }
    std::string Model() {
        char* model = nullptr;
        EXPECT_EQ(Call().GetDeviceModel(peer_, &model), NS_OK);
        return Take(model);
    }
    int32_t Count() { return ErrorCount(peer_); }
    std::string NextError() { return driver::NextError(peer_); }
    void AddWaypoint(double latitude, double longitude, PageText label, PageText cmt,
                     int32_t found) {
        EXPECT_EQ(Call().AddWaypoint(peer_, latitude, longitude, label.latin1, cmt.latin1, found),
                  NS_OK);
    }
    void AddGeocache(PageText id, PageText label, double latitude, double longitude,
                     PageText type, PageText header, PageText body, PageText footer,
                     int32_t found) {
        EXPECT_EQ(Call().AddGeocache(peer_, id.latin1, label.latin1, latitude, longitude,
                                     type.latin1, header.latin1, body.latin1, footer.latin1,
                                     found),
                  NS_OK);
    }

private:
    const PeerFunctions& Call() const { return FunctionsOf(peer_); }
    void* peer_;
};

class PluginEndToEndTest : public ::testing::Test {
protected:
    // The device library reads the bus directory when it makes its first device manager, so
    // one directory serves the whole process; the CRT's copy of the environment is the one
    // it reads.
    static void SetUpTestSuite() {
        char base[MAX_PATH];
        ::GetTempPathA(MAX_PATH, base);
        Bus() = std::string(base) + "qx-netscape-bus-" + std::to_string(::GetCurrentProcessId());
        ASSERT_TRUE(::CreateDirectoryA(Bus().c_str(), nullptr));
        ASSERT_EQ(::_putenv_s("QX_VIRTUAL_BUS", Bus().c_str()), 0);
    }
    static void TearDownTestSuite() {
        ::_putenv_s("QX_VIRTUAL_BUS", "");
        ::RemoveDirectoryA(Bus().c_str());
    }
    static std::string& Bus() {
        static std::string directory;
        return directory;
    }

    void SetUp() override {
        ASSERT_TRUE(Plugin::Get().Loaded());
        installation_.Set(DeviceLibraryDirectory());
        ASSERT_EQ(Plugin::Get().Initialize(), NPERR_NO_ERROR);
        NewElement(instance_);
    }
    void TearDown() override {
        EXPECT_EQ(Plugin::Get().Funcs().destroy(&instance_, nullptr), NPERR_NO_ERROR);
        EXPECT_EQ(Plugin::Get().Shutdown(), NPERR_NO_ERROR);
        EXPECT_EQ(ScriptBridge::Live(), 0) << "an object was not released in balance";
        EXPECT_TRUE(Allocator::blocks.empty()) << "blocks from the browser's allocator are left";
    }

    static std::unique_ptr<sim::VirtualBusReceiver> Plug(const std::string& name,
                                                         sim::Config config = sim::Config()) {
        config.identity.modelName = "QX 320 Caf\xE9";  // ISO-8859-1, as on the wire
        config.identity.serial = name;
        return std::make_unique<sim::VirtualBusReceiver>(Bus(), name, config);
    }

    InstallationValue installation_;
    NPP_t instance_{};
};

// One page: a waypoint and a geocache with text beyond ASCII, a label the receiver refuses, a
// label the page forgot, a position off the globe, and a last waypoint that goes through.
template <class Way>
Outcome SendThePage(Way& way, sim::VirtualBusReceiver& receiver) {
    Outcome outcome;
    way.Attach();
    outcome.model = way.Model();
    way.AddWaypoint(47.5, 8, PageText{"Caf\xC3\xA9 <b>Bridge</b>", "Caf\xE9 <b>Bridge</b>"},
                    Ascii("<p>By the bridge.</p>"), 0);
    way.AddGeocache(Ascii("GC1A2B"), PageText{"M\xC3\xBChle am Bach", "M\xFChle am Bach"},
                    -33.5, 151.25, Ascii("multi-cache"), Ascii("<h3>Multi</h3>"),
                    PageText{"Z\xC3\xA4hle die <i>Fenster</i>.", "Z\xE4hle die <i>Fenster</i>."},
                    kNoText, 0);
    way.AddGeocache(Ascii("GC1"), Ascii("Refused"), 1.0, 2.0, Ascii("traditional"), Ascii(""),
                    Ascii(""), Ascii(""), 0);
    way.AddWaypoint(1.0, 2.0, Ascii(""), kNoText, 0);
    way.AddWaypoint(91.0, 2.0, Ascii("Too far north"), kNoText, 0);
    way.AddWaypoint(1.25, -2.75, Ascii("Fine"), kNoText, 1);
    const int32_t count = way.Count();
    for (int32_t i = 0; i < count; ++i) outcome.messages.push_back(way.NextError());
    EXPECT_EQ(way.Count(), 0);
    EXPECT_EQ(way.NextError(), "") << "an empty queue reads as empty text";
    outcome.stored = receiver.GetFirmware().Waypoints();
    way.Detach();
    EXPECT_EQ(way.Model(), "");
    return outcome;
}

const sim::StoredWaypoint* Labelled(const Outcome& outcome, const std::string& label) {
    for (const sim::StoredWaypoint& w : outcome.stored) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

TEST_F(PluginEndToEndTest, ScriptBridgeAndPeerStoreWhatThePageSentAndQueueTheSameSentences) {
    sim::Config config;
    config.refusedLabels = {"Refused"};
    Outcome byScript;
    {
        auto receiver = Plug("qx-script", config);
        ScriptWay script(instance_);
        ASSERT_TRUE(script.Ready());
        EXPECT_EQ(ScriptBridge::Live(), 1);
        byScript = SendThePage(script, *receiver);
    }
    Outcome byPeer;
    {
        auto receiver = Plug("qx-peer", config);
        PeerWay peer(instance_);
        ASSERT_TRUE(peer.Ready());
        byPeer = SendThePage(peer, *receiver);
    }

    // What the page was told, and what the receiver kept, looked up by label: the receiver
    // stores in whatever order it finishes.
    EXPECT_EQ(byScript.model, "QX 320 Caf\xC3\xA9");
    EXPECT_EQ(byScript.messages,
              (std::vector<std::string>{
                  "The receiver refuses the waypoint label \"Refused\".",
                  "No label specified for waypoint.",
                  "Error sending waypoint to device. Please try again. Click the Help button to "
                  "view troubleshooting tips."}));
    ASSERT_EQ(byScript.stored.size(), 3u);
    const struct {
        const char* label;  // as stored: ISO-8859-1
        double latitude, longitude;
        const char* comment;
    } expected[] = {
        {"Caf\xE9 Bridge", 47.5, 8.0, "\r\n\r\nBy the bridge."},
        {"M\xFChle am Bach", -33.5, 151.25, "\r\nMulti\r\nZ\xE4hle die Fenster."},
        {"Fine", 1.25, -2.75, ""},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.label);
        const sim::StoredWaypoint* stored = Labelled(byScript, e.label);
        ASSERT_NE(stored, nullptr);
        EXPECT_NEAR(stored->LatitudeDegrees(), e.latitude, 1e-6);
        EXPECT_NEAR(stored->LongitudeDegrees(), e.longitude, 1e-6);
        EXPECT_EQ(stored->comment, e.comment);
    }
    EXPECT_EQ(Labelled(byScript, "M\xFChle am Bach")->symbol, 161) << "a multi-cache's symbol";

    // The peer, given the same page, gives the same answers and leaves the same waypoints.
    EXPECT_EQ(byPeer.model, byScript.model);
    EXPECT_EQ(byPeer.messages, byScript.messages);
    ASSERT_EQ(byPeer.stored.size(), byScript.stored.size());
    for (const sim::StoredWaypoint& mine : byScript.stored) {
        SCOPED_TRACE(mine.label);
        const sim::StoredWaypoint* theirs = Labelled(byPeer, mine.label);
        ASSERT_NE(theirs, nullptr);
        EXPECT_EQ(theirs->latitude, mine.latitude);
        EXPECT_EQ(theirs->longitude, mine.longitude);
        EXPECT_EQ(theirs->elevation, mine.elevation);
        EXPECT_EQ(theirs->symbol, mine.symbol);
        EXPECT_EQ(theirs->colour, mine.colour);
        EXPECT_EQ(theirs->comment, mine.comment);
    }
}

// The C runtime set to the user's locale for as long as it lives, as browsers set it.
class LocaleOfTheUser {
public:
    LocaleOfTheUser() { EXPECT_NE(std::setlocale(LC_ALL, ""), nullptr); }
    ~LocaleOfTheUser() { std::setlocale(LC_ALL, "C"); }
    LocaleOfTheUser(const LocaleOfTheUser&) = delete;
    LocaleOfTheUser& operator=(const LocaleOfTheUser&) = delete;
};

// Pages often pass coordinates as text. Under a German user locale a locale-aware conversion
// reads "8.5" as 85 or 8, and under a French one refuses it; the waypoint must land where the
// page meant whatever the user's settings, and text that is no number in script's own notation
// (a comma before the fraction) stores nothing. ctest runs this once more under each of those
// locales (QX_EXPECTED_USER_LOCALE names the one it must be running under).
TEST_F(PluginEndToEndTest, CoordinatesGivenAsTextMeanTheSameInEveryUserLocale) {
    char expectedLocale[LOCALE_NAME_MAX_LENGTH] = {};
    if (::GetEnvironmentVariableA("QX_EXPECTED_USER_LOCALE", expectedLocale,
                                  sizeof expectedLocale) > 0) {
        wchar_t running[LOCALE_NAME_MAX_LENGTH] = {};
        ::GetUserDefaultLocaleName(running, LOCALE_NAME_MAX_LENGTH);
        ASSERT_EQ(std::wstring(running),
                  std::wstring(expectedLocale, expectedLocale + std::strlen(expectedLocale)))
            << "the test is not running under the locale it is meant for";
    }
    LocaleOfTheUser locale;

    auto receiver = Plug("qx-text");
    ScriptWay script(instance_);
    ASSERT_TRUE(script.Ready());
    script.Attach();
    ASSERT_EQ(script.Count(), 0);
    const struct {
        const char* latitude;
        const char* longitude;
        double north, east;
    } cases[] = {
        {"47.3769", "8.5", 47.3769, 8.5},
        {"-33.25", " 151.125 ", -33.25, 151.125},
        {"+4.5e1", "-0.75", 45.0, -0.75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.latitude) + ", " + c.longitude);
        const std::string label = std::string("At ") + c.latitude;
        ASSERT_TRUE(script.Page().Call("AddWaypoint", {Text(c.latitude), Text(c.longitude),
                                                       Text(label.c_str()), Null(), Int(0)}));
        EXPECT_EQ(script.Count(), 0);
        const std::vector<sim::StoredWaypoint> stored = receiver->GetFirmware().Waypoints();
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(stored.back().label, label);
        EXPECT_NEAR(stored.back().LatitudeDegrees(), c.north, 1e-6);
        EXPECT_NEAR(stored.back().LongitudeDegrees(), c.east, 1e-6);
    }
    // The geocache's coordinates go the same way.
    ASSERT_TRUE(script.Page().Call("AddGeocache",
                                   {Text("GC1"), Text("Cache"), Text("-33.25"), Text("151.125"),
                                    Text("traditional"), Null(), Null(), Null(), Int(0)}));
    EXPECT_EQ(script.Count(), 0);
    const sim::StoredWaypoint cache = receiver->GetFirmware().Waypoints().back();
    EXPECT_EQ(cache.label, "Cache");
    EXPECT_NEAR(cache.LatitudeDegrees(), -33.25, 1e-6);
    EXPECT_NEAR(cache.LongitudeDegrees(), 151.125, 1e-6);

    const size_t before = receiver->GetFirmware().Waypoints().size();
    for (const char* notANumber : {"47,3769", "", "north"}) {
        SCOPED_TRACE(std::string("'") + notANumber + "'");
        ASSERT_TRUE(script.Page().Call("AddWaypoint", {Text(notANumber), Text("8.5"),
                                                       Text("Nowhere"), Null(), Int(0)}));
        EXPECT_EQ(script.Count(), 1);
        EXPECT_FALSE(script.NextError().empty());
    }
    EXPECT_EQ(receiver->GetFirmware().Waypoints().size(), before);
    script.Detach();
}

}  // namespace
