// The plugin as a browser loads it, without a working device library: start-up, the instance
// functions, the scriptable peer's checks and a broken installation.
#include <sys/stat.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BrowserDriver.h"

namespace {

using driver::Allocator;
using driver::Browser;
using driver::ErrorCount;
using driver::Module;
using driver::NextError;
using driver::PeerHandle;
using driver::Registry;
using driver::Take;

// Calls the module's exports and function table directly, acting as the browser, and checks error
// codes, written or untouched out-parameters and reference counts. Most tests follow one path:
// write the installation value, initialize, create an instance, fetch its peer, then release the
// peer and destroy the instance. The loaded module and the counting allocator are shared by the
// whole process, so a block left over or a failure switch left on would reach the next test. The
// fixture's teardown therefore resets the switch and demands that no block is outstanding.
const char* const kNotConnected =
    "Transfer failed. Not connected to a device. Click the Help button to view troubleshooting "
    "tips.";
// The text has 59 characters, so with its terminator it exactly fills the 60-byte block that the
// broken-installation test measures.
const char* const kInstallationMessage =
    "Could not properly install the plugin; try reinstalling it.";

// The registry and the browser table are built anew for each test, while the module and the
// allocator's bookkeeping are static and carry over.
class PluginDriver : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, which would otherwise call through null export
    // pointers. The Browser member is already constructed by then and copes with missing exports
    // itself.
    void SetUp() override { ASSERT_NE(Module::Get().initialize, nullptr); }
    // Runs after the test body's locals are gone, so a PeerHandle still held at the end has
    // already released its peer. The failure switch is reset first because a test that stopped at
    // a failed assertion may have left it on.
    void TearDown() override {
        Allocator::SetFailing(false);
        EXPECT_EQ(Allocator::Outstanding(), 0u) << "blocks handed to the browser were not freed";
    }

    // A started plugin whose installation directory is an empty directory.
    void Start() {
        // The value has to be in the registry before Initialize, which is where the directory is
        // checked. A failed assertion in this helper leaves only the helper; the calling test runs
        // on.
        registry_.SetInstPath(registry_.Directory());
        ASSERT_EQ(browser_.Initialize(), NPERR_NO_ERROR);
    }

    // Declared before browser_, so it is constructed first and destroyed last.
    Registry registry_;
    Browser browser_;
};

// The size field is the browser's statement of how much room it has. The entry points must fit
// inside it, and fields the plugin does not own must survive.
TEST_F(PluginDriver, EntryPointsFillTheTableTheBrowserSized) {
    EXPECT_EQ(Module::Get().getEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);

    NPPluginFuncs funcs{};
    funcs.size = sizeof(funcs);
    // Any non-null address serves as a marker: the pointer must come back unchanged, which shows
    // that the plugin fills its own entries and does not overwrite the whole table.
    int javaClass = 0;
    funcs.javaClass = &javaClass;
    ASSERT_EQ(Module::Get().getEntryPoints(&funcs), NPERR_NO_ERROR);
    EXPECT_EQ(funcs.version, 19);
    EXPECT_EQ(funcs.size, sizeof(funcs));
    EXPECT_EQ(funcs.javaClass, &javaClass);
    const std::vector<bool> set = {
        funcs.newp != nullptr,       funcs.destroy != nullptr,    funcs.setwindow != nullptr,
        funcs.newstream != nullptr,  funcs.destroystream != nullptr, funcs.asfile != nullptr,
        funcs.writeready != nullptr, funcs.write != nullptr,      funcs.print != nullptr,
        funcs.event != nullptr,      funcs.urlnotify != nullptr,  funcs.getvalue != nullptr,
        funcs.setvalue != nullptr};
    // One flag for each function entry; javaClass is left out because it is checked on its own
    // above.
    EXPECT_EQ(set, std::vector<bool>(13, true));

    // A browser with a shorter table gets no entries written past its end.
    NPPluginFuncs shorter{};
    // The table is declared to end just before javaClass, so urlnotify is the last entry that
    // fits, and getvalue and setvalue, which lie beyond, must stay null.
    shorter.size = offsetof(NPPluginFuncs, javaClass);
    ASSERT_EQ(Module::Get().getEntryPoints(&shorter), NPERR_NO_ERROR);
    EXPECT_NE(shorter.urlnotify, nullptr);
    EXPECT_EQ(shorter.getvalue, nullptr);
    EXPECT_EQ(shorter.setvalue, nullptr);

    // One with room for no entry at all is refused, not answered with success and nothing.
    for (uint16_t size : {uint16_t{0}, uint16_t(offsetof(NPPluginFuncs, newp) + sizeof(void*) - 1)}) {
        // The second size is one byte short of holding newp. With newp at offset 8 and 8-byte
        // pointers that is 15, so a check that accepted a partly fitting pointer would fail here.
        NPPluginFuncs tiny{};
        tiny.size = size;
        EXPECT_EQ(Module::Get().getEntryPoints(&tiny), NPERR_INVALID_FUNCTABLE_ERROR) << size;
        // The version was zero from the initializer, so this shows that the refusal comes before
        // anything is written.
        EXPECT_EQ(tiny.version, 0) << size;
    }
}

// None of these calls needs an instance or a prior Initialize. The returned texts are not freed
// here, and the teardown count confirms that they did not come from the browser's allocator.
TEST_F(PluginDriver, DescribesItsTypeAndName) {
    EXPECT_STREQ(Module::Get().getMimeDescription(), "application/x-vantrelqx::Vantrel GPS Link");
    const char* text = nullptr;
    EXPECT_EQ(Module::Get().getValue(nullptr, NPPVpluginNameString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Vantrel GPS Link");
    // Cleared so that the next comparison cannot pass on the pointer left by the name query.
    text = nullptr;
    EXPECT_EQ(Module::Get().getValue(nullptr, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Vantrel GPS Link");
    EXPECT_EQ(Module::Get().shutdown(), NPERR_NO_ERROR);
}

// Starts the plugin with a good table, offers it a bad one, and then allocates through the plugin
// to see which table it kept.
TEST_F(PluginDriver, InitializeRefusesBadTablesAndANewerMajorVersionCopiesNothing) {
    EXPECT_EQ(Module::Get().initialize(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    Start();

    // A table of major version 1, whose allocator must never be used.
    NPNetscapeFuncs newer = driver::BrowserTable();
    // The high byte is the major version and the low byte the minor: 0x0113 is major 1, minor 19.
    // Only the major part makes it unacceptable.
    newer.version = 0x0113;
    // A lambda without captures converts to the plain function pointer the table needs. It records
    // a failure if the plugin ever allocates through this table.
    newer.memalloc = [](uint32_t) -> void* {
        ADD_FAILURE() << "the refused table's allocator was used";
        return nullptr;
    };
    EXPECT_EQ(Module::Get().initialize(&newer), NPERR_INCOMPATIBLE_VERSION_ERROR);

    NPP_t instance;
    ASSERT_EQ(browser_.New(instance), NPERR_NO_ERROR);
    nsIID* iid = nullptr;
    EXPECT_EQ(browser_.Funcs().getvalue(&instance, NPPVpluginScriptableIID, &iid), NPERR_NO_ERROR);
    // The counting allocator knows this block, so the plugin still uses the table from Start; a
    // foreign block would give 0.
    EXPECT_EQ(Allocator::SizeOf(iid), 16u);
    Allocator::Free(iid);
    EXPECT_EQ(browser_.Funcs().destroy(&instance, nullptr), NPERR_NO_ERROR);
}

// Installation values and what NP_Initialize makes of them.
struct InstPathCase {
    // Becomes the suffix of the generated test name, so it must be unique in the list and made of
    // letters and digits.
    const char* name;
    // Run by the test body just before Initialize, once the fixture's registry exists; the case
    // itself is built earlier, when no registry is at hand.
    std::function<void(Registry&)> write;
    NPError expected;
};

// Takes the fixture's registry and browser but does not call Start, since each case writes its own
// value and some expect Initialize to fail.
class InstallationLookup : public PluginDriver,
                           public ::testing::WithParamInterface<InstPathCase> {};

// A path of exactly 260 bytes that names `directory`, made longer by `tail`.
std::string Padded(const std::string& directory, const std::string& tail) {
    // Each "/." adds two bytes without changing the directory named. A 20-byte directory reaches
    // 260 after 120 rounds; a 21-byte one stops at 259 after 119 and needs one byte more. The
    // directory itself must be shorter than 260 bytes.
    std::string path = directory;
    while (path.size() < 259) path += "/.";
    // Supplies the odd byte by doubling the slash right after the directory name, which still
    // resolves to the same place.
    if (path.size() == 259) path.insert(directory.size(), "/");
    return path + tail;
}

// The registry must be written first, because Initialize reads it during the call.
TEST_P(InstallationLookup, GivesTheExpectedResult) {
    GetParam().write(registry_);
    EXPECT_EQ(browser_.Initialize(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, InstallationLookup,
    ::testing::Values(
        InstPathCase{"Directory", [](Registry& r) { r.SetInstPath(r.Directory()); },
                     NPERR_NO_ERROR},
        InstPathCase{"File",
                     [](Registry& r) {
                         // The temporary stream is destroyed at the end of this statement, so the
                         // file exists and is closed before its path is registered.
                         std::ofstream(r.Directory() + "/plain") << "x";
                         r.SetInstPath(r.Directory() + "/plain");
                     },
                     NPERR_GENERIC_ERROR},
        InstPathCase{"Missing", [](Registry& r) { r.SetInstPath(r.Directory() + "/gone"); },
                     NPERR_GENERIC_ERROR},
        InstPathCase{"Empty", [](Registry& r) { r.SetInstPath(""); }, NPERR_GENERIC_ERROR},
        // A relative path names whatever the browser's working folder holds.
        InstPathCase{"WorkingFolder", [](Registry& r) { r.SetInstPath("."); },
                     NPERR_GENERIC_ERROR},
        InstPathCase{"NotAString", [](Registry& r) { r.SetInstPathDword(1); },
                     NPERR_GENERIC_ERROR},
        InstPathCase{"NoValue", [](Registry& r) { r.CreateKeyOnly(); }, NPERR_GENERIC_ERROR},
        InstPathCase{"NoRegistry", [](Registry&) {}, NPERR_GENERIC_ERROR},
        // Only the first 260 bytes count: a directory followed by junk is found...
        InstPathCase{"LongerThan260CutToADirectory",
                     [](Registry& r) { r.SetInstPath(Padded(r.Directory(), "/no-such-entry")); },
                     NPERR_NO_ERROR},
        // ...and a directory whose name runs past byte 260 is not.
        InstPathCase{"DirectoryNamedPastByte260",
                     [](Registry& r) {
                         // Padded gives 260 bytes ending in "/.", and "sub" makes 263. Erasing
                         // index 259 removes the dot and leaves 262 bytes ending in "/sub", so the
                         // first 260 end in "/s", which names nothing.
                         std::string path = Padded(r.Directory(), "") + "sub";
                         // ".../sub", a name that runs across byte 260.
                         path.erase(path.size() - 4, 1);
                         // The full path has to exist; otherwise the expected error could come
                         // from a missing directory and would prove nothing about the cut. The
                         // assertion leaves only this lambda.
                         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
                         r.SetInstPath(path);
                     },
                     NPERR_GENERIC_ERROR}),
    [](const ::testing::TestParamInfo<InstPathCase>& info) { return info.param.name; });

// Covers two kinds of bad call: a null instance, and an instance whose pdata is null. They get
// different error codes, and the stream and event functions must get by without either.
TEST_F(PluginDriver, InstanceFunctionsWithoutInstanceOrPlugin) {
    Start();
    const NPPluginFuncs& f = browser_.Funcs();
    char type[] = "application/x-vantrelqx";
    // A marker value rather than a meaningful stream type, passed where the function expects an
    // out-parameter.
    uint16_t stype = 7;
    NPWindow window{};
    window.window = reinterpret_cast<void*>(0x1);
    char data[4] = {};
    void* ignored = nullptr;

    // No instance.
    EXPECT_EQ(f.newp(type, nullptr, 1, 0, nullptr, nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.destroy(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.setwindow(nullptr, &window), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.getvalue(nullptr, NPPVpluginScriptableIID, &ignored), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.setvalue(nullptr, NPNVnone, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.newstream(nullptr, type, nullptr, 0, &stype), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.destroystream(nullptr, nullptr, 0), NPERR_INVALID_INSTANCE_ERROR);
    // The two data functions have no error answer here: writeready offers a large amount and write
    // claims every byte offered, so the browser is not held up.
    EXPECT_EQ(f.writeready(nullptr, nullptr), 0x0FFFFFFF);
    EXPECT_EQ(f.write(nullptr, nullptr, 0, 4, data), 4);
    EXPECT_EQ(f.event(nullptr, nullptr), 0);
    // These three return nothing, so the check is simply that they come back from null arguments.
    f.asfile(nullptr, nullptr, "file");
    f.print(nullptr, nullptr);
    f.urlnotify(nullptr, "url", 0, nullptr);

    // An instance the plugin has no data for.
    NPP_t bare{nullptr, nullptr};
    // Destroying an instance without data counts as success, while the other error-reporting
    // functions below answer with a generic error.
    EXPECT_EQ(f.destroy(&bare, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(f.setwindow(&bare, &window), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.getvalue(&bare, NPPVpluginScriptableIID, &ignored), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.setvalue(&bare, NPNVnone, nullptr), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.newstream(&bare, type, nullptr, 0, &stype), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.destroystream(&bare, nullptr, 0), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.writeready(&bare, nullptr), 0x0FFFFFFF);
    EXPECT_EQ(f.write(&bare, nullptr, 0, 3, data), 3);
    EXPECT_EQ(f.event(&bare, nullptr), 0);
    // Covers both refused getvalue calls above: neither wrote to the out-parameter.
    EXPECT_EQ(ignored, nullptr);
    EXPECT_EQ(Allocator::Outstanding(), 0u);
}

// The same functions on a live instance, called directly instead of through Browser::New so that
// the window calls can be checked one by one.
TEST_F(PluginDriver, InstanceFunctionsWithAPlugin) {
    Start();
    const NPPluginFuncs& f = browser_.Funcs();
    NPP_t instance{nullptr, nullptr};
    char type[] = "application/x-vantrelqx";
    ASSERT_EQ(f.newp(type, &instance, 1, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
    ASSERT_NE(instance.pdata, nullptr);

    // A missing window structure is an error, but a structure with a null handle, as in the next
    // call, is accepted.
    EXPECT_EQ(f.setwindow(&instance, nullptr), NPERR_GENERIC_ERROR);
    NPWindow noHandle{};
    EXPECT_EQ(f.setwindow(&instance, &noHandle), NPERR_NO_ERROR);
    NPWindow window{};
    window.window = reinterpret_cast<void*>(0x42);
    EXPECT_EQ(f.setwindow(&instance, &window), NPERR_NO_ERROR);
    // Repeats the call with the same handle, which must be accepted again.
    EXPECT_EQ(f.setwindow(&instance, &window), NPERR_NO_ERROR);

    uint16_t stype = 7;
    char data[5] = {};
    EXPECT_EQ(f.newstream(&instance, type, nullptr, 0, &stype), NPERR_NO_ERROR);
    // The stream was accepted without the plugin choosing a type; the marker is still there.
    EXPECT_EQ(stype, 7);
    EXPECT_EQ(f.writeready(&instance, nullptr), 0x0FFFFFFF);
    EXPECT_EQ(f.write(&instance, nullptr, 0, 5, data), 5);
    EXPECT_EQ(f.destroystream(&instance, nullptr, 0), NPERR_NO_ERROR);
    EXPECT_EQ(f.setvalue(&instance, NPNVnone, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(f.event(&instance, nullptr), 0);

    // Variables other than the scriptable ones leave the value alone and say so.
    void* untouched = &stype;
    EXPECT_EQ(f.getvalue(&instance, NPPVpluginNameString, &untouched), NPERR_GENERIC_ERROR);
    EXPECT_EQ(untouched, &stype);

    // An address that is never dereferenced. It must come back as it was, showing that destroy
    // hands over no saved data.
    NPSavedData* saved = reinterpret_cast<NPSavedData*>(0x99);
    EXPECT_EQ(f.destroy(&instance, &saved), NPERR_NO_ERROR);
    EXPECT_EQ(saved, reinterpret_cast<NPSavedData*>(0x99));
    // With pdata cleared, a late call on this instance is handled like the bare instance in the
    // previous test.
    EXPECT_EQ(instance.pdata, nullptr);
}

// The caller frees each IID, so two answers may not share a block.
TEST_F(PluginDriver, ScriptableIidComesInAFreshBlock) {
    Start();
    NPP_t instance;
    ASSERT_EQ(browser_.New(instance), NPERR_NO_ERROR);
    nsIID* first = nullptr;
    nsIID* second = nullptr;
    ASSERT_EQ(browser_.Funcs().getvalue(&instance, NPPVpluginScriptableIID, &first),
              NPERR_NO_ERROR);
    ASSERT_EQ(browser_.Funcs().getvalue(&instance, NPPVpluginScriptableIID, &second),
              NPERR_NO_ERROR);
    EXPECT_NE(first, second);
    EXPECT_EQ(Allocator::SizeOf(first), 16u);
    EXPECT_TRUE(first->Equals(kIVantrelQXExchangeIID));
    // The second block is compared as raw bytes, which fixes the layout in memory independently of
    // the constant that Equals uses for the first.
    const unsigned char expected[16] = {0x84, 0xff, 0xf6, 0x9e, 0xdf, 0xd5, 0xa9, 0x41,
                                        0xbb, 0x20, 0x5c, 0x67, 0x2e, 0x22, 0x05, 0x91};
    EXPECT_EQ(std::memcmp(second, expected, 16), 0);
    Allocator::Free(first);
    Allocator::Free(second);

    // The IID cannot be delivered without a block, so the call must report the shortage and leave
    // the pointer null.
    Allocator::SetFailing(true);
    nsIID* none = nullptr;
    EXPECT_EQ(browser_.Funcs().getvalue(&instance, NPPVpluginScriptableIID, &none),
              NPERR_OUT_OF_MEMORY_ERROR);
    EXPECT_EQ(none, nullptr);
    Allocator::SetFailing(false);
    EXPECT_EQ(browser_.Funcs().destroy(&instance, nullptr), NPERR_NO_ERROR);
}

// Follows one object's count from two getvalue answers down to its destruction, using the values
// AddRef and Release return.
TEST_F(PluginDriver, TheSamePeerComesBackWithAReferenceEachTime) {
    Start();
    NPP_t instance;
    ASSERT_EQ(browser_.New(instance), NPERR_NO_ERROR);
    nsISupports* first = nullptr;
    nsISupports* second = nullptr;
    ASSERT_EQ(browser_.Funcs().getvalue(&instance, NPPVpluginScriptableInstance, &first),
              NPERR_NO_ERROR);
    ASSERT_EQ(browser_.Funcs().getvalue(&instance, NPPVpluginScriptableInstance, &second),
              NPERR_NO_ERROR);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // The instance's own reference and one for each answer.
    EXPECT_EQ(first->AddRef(), 4u);
    // This release undoes the AddRef above, going from 4 to 3; the next gives up `first` and
    // leaves 2.
    EXPECT_EQ(first->Release(), 3u);
    EXPECT_EQ(first->Release(), 2u);
    // Destroying the instance drops its own reference, 2 to 1, so the release after it must be the
    // last and return 0.
    EXPECT_EQ(browser_.Funcs().destroy(&instance, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(second->Release(), 0u);
}

TEST_F(PluginDriver, PeerAnswersItsInterfacesAndClassInformation) {
    Start();
    NPP_t instance;
    ASSERT_EQ(browser_.New(instance), NPERR_NO_ERROR);
    PeerHandle peer = browser_.Peer(instance);
    ASSERT_TRUE(peer);

    EXPECT_EQ(peer->QueryInterface(kISupportsIID, nullptr), NS_ERROR_NULL_POINTER);
    // Starts out non-null so that the check below can tell that a failed query clears the pointer.
    void* out = &out;
    const nsIID unknown = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(peer->QueryInterface(unknown, &out), NS_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    void* supports = nullptr;
    ASSERT_EQ(peer->QueryInterface(kISupportsIID, &supports), NS_OK);
    // The generic interface and the scriptable one must be the same address, since callers compare
    // objects by it.
    EXPECT_EQ(supports, peer.get());
    static_cast<nsISupports*>(supports)->Release();

    void* info = nullptr;
    ASSERT_EQ(peer->QueryInterface(kIClassInfoIID, &info), NS_OK);
    // The void pointer already points at the class-information part, a separate base of the
    // object, so it must be cast to that type and not to the peer's.
    nsIClassInfo* classInfo = static_cast<nsIClassInfo*>(info);
    uint32_t flags = 0;
    uint32_t language = 0;
    EXPECT_EQ(classInfo->GetFlags(&flags), NS_OK);
    EXPECT_EQ(flags, 24u);
    EXPECT_EQ(classInfo->GetImplementationLanguage(&language), NS_OK);
    EXPECT_EQ(language, 1u);
    // A null out-pointer gives a general failure here, unlike QueryInterface above, which has its
    // own null-pointer code.
    EXPECT_EQ(classInfo->GetFlags(nullptr), NS_ERROR_FAILURE);
    EXPECT_EQ(classInfo->GetImplementationLanguage(nullptr), NS_ERROR_FAILURE);
    uint32_t count = 0;
    nsIID** array = nullptr;
    nsISupports* helper = nullptr;
    char* text = nullptr;
    nsCID* cid = nullptr;
    nsCID cidValue{};
    EXPECT_EQ(classInfo->GetInterfaces(&count, &array), NS_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(classInfo->GetHelperForLanguage(1, &helper), NS_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(classInfo->GetContractID(&text), NS_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(classInfo->GetClassDescription(&text), NS_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(classInfo->GetClassID(&cid), NS_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(classInfo->GetClassIDNoAlloc(&cidValue), NS_ERROR_NOT_IMPLEMENTED);

    // The class-information part counts for the whole object and leads back to it.
    void* back = nullptr;
    ASSERT_EQ(classInfo->QueryInterface(kIVantrelQXExchangeIID, &back), NS_OK);
    EXPECT_EQ(back, peer.get());
    // Four references stand before this call: the instance, script, `info` and `back`. Releasing
    // through the class-information pointer must lower that same count.
    EXPECT_EQ(classInfo->Release(), 3u);  // the instance, script and `back`
    static_cast<nsISupports*>(back)->Release();

    peer.reset();
    EXPECT_EQ(browser_.Funcs().destroy(&instance, nullptr), NPERR_NO_ERROR);
}

// Separates calls refused at the peer, which queue nothing, from calls that return NS_OK and
// report their trouble through the error queue, and then repeats some with the allocator failing.
TEST_F(PluginDriver, PeerChecksItsArguments) {
    Start();
    NPP_t instance;
    ASSERT_EQ(browser_.New(instance), NPERR_NO_ERROR);
    PeerHandle peer = browser_.Peer(instance);
    ASSERT_TRUE(peer);

    char* version = nullptr;
    ASSERT_EQ(peer->GetPluginVersion(&version), NS_OK);
    // The text is 34 characters, 35 bytes with its terminator, so the 36 here is the declared
    // block size and not one measured from the string.
    EXPECT_EQ(Allocator::SizeOf(version), 36u);
    EXPECT_EQ(Take(version), "1.0, Firefox (Win32), Build 135821");

    EXPECT_EQ(peer->GetPluginVersion(nullptr), NS_ERROR_NULL_POINTER);
    EXPECT_EQ(peer->GetErrorCount(nullptr), NS_ERROR_NULL_POINTER);
    EXPECT_EQ(peer->GetNextError(nullptr), NS_ERROR_NULL_POINTER);
    EXPECT_EQ(peer->GetDeviceModel(nullptr), NS_ERROR_NULL_POINTER);
    // The label is required, and so are the id and label of a geocache. Null is refused, whereas
    // an empty label is passed on and becomes a queued message.
    EXPECT_EQ(peer->AddWaypoint(47.5, 8.25, nullptr, "cmt", 0), NS_ERROR_INVALID_ARG);
    EXPECT_EQ(peer->AddGeocache(nullptr, "Mill", 1, 2, "", "", "", "", 0), NS_ERROR_INVALID_ARG);
    EXPECT_EQ(peer->AddGeocache("GC1", nullptr, 1, 2, "", "", "", "", 0), NS_ERROR_INVALID_ARG);
    EXPECT_EQ(ErrorCount(*peer), 0) << "a refused call reached the device facade";

    // Null optional strings are empty texts; the calls reach the facade, which queues.
    EXPECT_EQ(peer->AddWaypoint(47.5, 8.25, "", nullptr, 0), NS_OK);
    EXPECT_EQ(peer->AddGeocache("GC1", "Mill", 1, 2, nullptr, nullptr, nullptr, nullptr, 1),
              NS_OK);
    EXPECT_EQ(ErrorCount(*peer), 2);
    // Messages come out in the order of the calls: the empty label first, then the geocache that
    // found no device.
    EXPECT_EQ(NextError(*peer), "No label specified for waypoint.");
    EXPECT_EQ(NextError(*peer), kNotConnected);
    // A drained queue answers with an allocated empty string, not null; Take would return "<null>"
    // for a null block.
    EXPECT_EQ(NextError(*peer), "");
    char* model = nullptr;
    ASSERT_EQ(peer->GetDeviceModel(&model), NS_OK);
    // One byte for the terminator alone.
    EXPECT_EQ(Allocator::SizeOf(model), 1u);
    EXPECT_EQ(Take(model), "");
    EXPECT_EQ(peer->UnattachDevice(), NS_OK);

    // Without a block from the browser there is nothing to answer with.
    Allocator::SetFailing(true);
    char placeholder = 0;
    // Points at a real character so that the failing call visibly has to set it to null.
    char* none = &placeholder;
    EXPECT_EQ(peer->GetPluginVersion(&none), NS_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(none, nullptr);
    Allocator::SetFailing(false);

    // A message the browser had no memory for stays queued for the next call.
    EXPECT_EQ(peer->AddWaypoint(47.5, 8.25, "", nullptr, 0), NS_OK);
    Allocator::SetFailing(true);
    none = &placeholder;
    EXPECT_EQ(peer->GetNextError(&none), NS_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(none, nullptr);
    Allocator::SetFailing(false);
    // Just the message queued above: the failed fetch did not remove it, and the earlier
    // GetDeviceModel and UnattachDevice calls added none of their own.
    EXPECT_EQ(ErrorCount(*peer), 1);
    EXPECT_EQ(NextError(*peer), "No label specified for waypoint.");
    EXPECT_EQ(ErrorCount(*peer), 0);

    peer.reset();
    EXPECT_EQ(browser_.Funcs().destroy(&instance, nullptr), NPERR_NO_ERROR);
}

// Destroys the instance while script still holds the peer, then uses the peer; the queue and the
// device facade must not depend on the instance.
TEST_F(PluginDriver, PeerOutlivesItsInstanceAndKeepsWorking) {
    Start();
    NPP_t instance;
    ASSERT_EQ(browser_.New(instance), NPERR_NO_ERROR);
    PeerHandle peer = browser_.Peer(instance);
    ASSERT_TRUE(peer);
    EXPECT_EQ(browser_.Funcs().destroy(&instance, nullptr), NPERR_NO_ERROR);

    // Script's hold plus this call make 2. A count of 3 would mean that destroy had not released
    // the instance's reference.
    EXPECT_EQ(peer->AddRef(), 2u) << "the instance kept its reference";
    peer->Release();
    EXPECT_EQ(peer->AddWaypoint(1, 2, "After", "", 0), NS_OK);
    EXPECT_EQ(ErrorCount(*peer), 1);
    EXPECT_EQ(NextError(*peer), kNotConnected);
    char* version = nullptr;
    EXPECT_EQ(peer->GetPluginVersion(&version), NS_OK);
    EXPECT_EQ(Take(version), "1.0, Firefox (Win32), Build 135821");
    // Releasing script's hold destroys it (the sanitizers see a leak or a late use).
}

// The installation directory holds no usable device library: script sees one more error, on
// every GetNextError, while the facade's own messages stay queued.
class BrokenInstallation : public PluginDriver,
                           public ::testing::WithParamInterface<const char*> {};

// The total is the facade's own messages plus one for the failure state: 2, then 2 + 1 after the
// first attach, then 3 + 1 after one more bad waypoint.
TEST_P(BrokenInstallation, ReportsItselfAsOneExtraQueuedError) {
    // The empty parameter stands for the registry's own directory, whose path is known only at run
    // time.
    const std::string directory = GetParam()[0] ? GetParam() : registry_.Directory();
    registry_.SetInstPath(directory);
    // Succeeds because start-up accepts a directory whatever it holds; the trouble appears only
    // when the library is needed.
    ASSERT_EQ(browser_.Initialize(), NPERR_NO_ERROR);
    NPP_t instance;
    ASSERT_EQ(browser_.New(instance), NPERR_NO_ERROR);
    PeerHandle peer = browser_.Peer(instance);
    ASSERT_TRUE(peer);

    EXPECT_EQ(peer->AddWaypoint(1, 2, "", "", 0), NS_OK);
    EXPECT_EQ(peer->AddWaypoint(1, 2, "Bridge", "", 0), NS_OK);
    // Still 2, so neither waypoint call has touched the failure state. One message is for the
    // empty label, the other for the missing device.
    EXPECT_EQ(ErrorCount(*peer), 2);

    // The failed binding is not returned as an error code; script learns of it from the count and
    // the message.
    EXPECT_EQ(peer->AttachDevice(), NS_OK);
    EXPECT_EQ(ErrorCount(*peer), 3);
    // Four fetches, one more than the count, show that the installation message repeats without
    // end and takes nothing from the queue.
    for (int i = 0; i < 4; ++i) {
        char* message = nullptr;
        ASSERT_EQ(peer->GetNextError(&message), NS_OK);
        EXPECT_EQ(Allocator::SizeOf(message), 60u);
        EXPECT_EQ(Take(message), kInstallationMessage);
    }
    EXPECT_EQ(ErrorCount(*peer), 3);

    // Each method still tries its work; the state stays, counted once.
    EXPECT_EQ(peer->AttachDevice(), NS_OK);
    EXPECT_EQ(peer->UnattachDevice(), NS_OK);
    EXPECT_EQ(peer->AddWaypoint(1, 2, "", "", 0), NS_OK);
    // The three facade messages now include the latest empty label, and the failure state still
    // adds one, although AttachDevice failed a second time.
    EXPECT_EQ(ErrorCount(*peer), 4);
    char* model = nullptr;
    ASSERT_EQ(peer->GetDeviceModel(&model), NS_OK);
    EXPECT_EQ(Take(model), "");

    peer.reset();
    EXPECT_EQ(browser_.Funcs().destroy(&instance, nullptr), NPERR_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Directories, BrokenInstallation,
                         ::testing::Values("", QX_STUB_INSTALLATION),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Gives the two runs readable names, because a path is not valid in a
                             // test name.
                             return info.param[0] ? "LibraryWithoutFactory" : "LibraryMissing";
                         });

}  // namespace
