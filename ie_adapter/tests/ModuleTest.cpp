/*
 * Runs the built module end to end against a registry kept in a file and a fake browser. The
 * ServerTest fixture supplies the steps, and their order matters: CallRegistration writes the
 * entries, LoadRegisteredServer then loads the registered module, and CreateHelper makes the
 * object. SiteTest performs these steps in its SetUp and adds two fake browsers, whose events make
 * the object publish itself on page windows where script can call it. Tests inspect the registry
 * through a Store opened for reading and prepare it through one opened for writing, whose changes
 * are committed before the module runs. The last test needs none of this and reads resources and
 * the type library straight from the module file.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Guids.h"
#include "IQXBHO.h"
#include "ServerHarness.h"
#include "com/Resources.h"
#include "com/TypeLib.h"
#include "registry/Registry.h"

namespace fakeie {
namespace {

using qxreg::Root;
using qxreg::Store;

// The registry checks compare with these literals rather than with the GUID constants, so an id
// changed in the module alone makes them fail.
const std::string kClsid = "{9E3C1D72-48A5-4B6F-8C0D-1F2A7B5E9C34}";
const std::string kAppId = "{2D8F6B40-7E1C-4A93-B5D2-8C4E0F1A7B63}";
const std::string kLibId = "{5B0E7A31-6C2D-4F8E-9A41-3D7C2E19B6A0}";
const std::string kIid = "{C47A2E18-3B9D-4E61-A7F0-6D8B1C3E5A92}";
// Used under LocalMachine, whereas kClassKey belongs under ClassesRoot.
const std::string kBhoKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";
// Has to stay below kClsid: globals in one source file are initialised in order of definition, and
// this one reads the other.
const std::string kClassKey = "CLSID\\" + kClsid;

// A file that cannot be opened gives an empty string rather than an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count as well.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A copy of the built module at a path of the test's choosing.
std::string CopyModule(const std::string& dir) {
    // Creates missing parent directories too, and accepts a directory that already exists.
    std::filesystem::create_directories(dir);
    std::string path = dir + "/QXPluginForIE.so";
    std::ifstream in(QX_IE_MODULE_PATH, std::ios::binary);
    // The output stream is a temporary that closes at the end of this statement, so the copy is
    // complete on disk before its path is returned.
    std::ofstream(path, std::ios::binary) << in.rdbuf();
    return path;
}

// Each row names a root, a key, a value and its expected text; an empty value name means the
// default value of the key. Rows are checked with EXPECT, so one wrong entry does not hide the
// rest.
TEST_F(ServerTest, RegistrationWritesTheClassAppIdTypeLibraryAndHelperObjectEntries) {
    ASSERT_EQ(CallRegistration(QX_IE_MODULE_PATH, true), S_OK);
    Store reg(Store::Mode::Read);
    const struct {
        Root root;
        std::string key, value, expected;
    } strings[] = {
        {Root::ClassesRoot, "AppID\\" + kAppId, "", "QXPluginForIE"},
        {Root::ClassesRoot, "AppID\\QXPluginForIE.DLL", "AppID", kAppId},
        {Root::ClassesRoot, "QXPluginForIE.QXBHO.1", "", "Vantrel GPS Link"},
        {Root::ClassesRoot, "QXPluginForIE.QXBHO.1\\CLSID", "", kClsid},
        {Root::ClassesRoot, "QXPluginForIE.QXBHO", "", "Vantrel GPS Link"},
        {Root::ClassesRoot, "QXPluginForIE.QXBHO\\CLSID", "", kClsid},
        {Root::ClassesRoot, "QXPluginForIE.QXBHO\\CurVer", "", "QXPluginForIE.QXBHO.1"},
        {Root::ClassesRoot, kClassKey, "", "Vantrel GPS Link"},
        {Root::ClassesRoot, kClassKey, "AppID", kAppId},
        {Root::ClassesRoot, kClassKey + "\\ProgID", "", "QXPluginForIE.QXBHO.1"},
        {Root::ClassesRoot, kClassKey + "\\VersionIndependentProgID", "", "QXPluginForIE.QXBHO"},
        {Root::ClassesRoot, kClassKey + "\\InprocServer32", "", QX_IE_MODULE_PATH},
        {Root::ClassesRoot, kClassKey + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {Root::ClassesRoot, kClassKey + "\\TypeLib", "", kLibId},
        {Root::ClassesRoot, "TypeLib\\" + kLibId + "\\1.0", "", "QXPluginForIE 1.0 Type Library"},
        {Root::ClassesRoot, "TypeLib\\" + kLibId + "\\1.0\\0\\win32", "", QX_IE_MODULE_PATH},
        {Root::ClassesRoot, "Interface\\" + kIid, "", "IQXBHO"},
        {Root::ClassesRoot, "Interface\\" + kIid + "\\TypeLib", "", kLibId},
        {Root::LocalMachine, kBhoKey + "\\" + kClsid, "", "QXBHO"},
    };
    for (const auto& s : strings) {
        EXPECT_EQ(reg.QueryString(s.root, s.key, s.value), s.expected) << s.key << " " << s.value;
    }
    // Programmable is a bare key: its presence carries the meaning, so it must exist and hold no
    // values.
    EXPECT_TRUE(reg.KeyExists(Root::ClassesRoot, kClassKey + "\\Programmable"));
    EXPECT_TRUE(reg.ValueNames(Root::ClassesRoot, kClassKey + "\\Programmable").empty());
    // A value of 1 keeps Windows Explorer from loading the helper, leaving it to the browser.
    EXPECT_EQ(reg.QueryDword(Root::LocalMachine, kBhoKey + "\\" + kClsid, "NoExplorer"), 1u);
}

TEST_F(ServerTest, RegisteringTwiceLeavesOneCopyOfEachKeyWithoutStaleValues) {
    ASSERT_EQ(CallRegistration(QX_IE_MODULE_PATH, true), S_OK);
    {
        // The braces end this Store before the module opens the registry for itself.
        Store reg(Store::Mode::Write);
        // Leftovers are planted in four places: a key that has values of its own, a subkey
        // registration does not write, a key that should be empty, and the helper object entry.
        // Registering again has to clear them all.
        reg.SetString(Root::ClassesRoot, kClassKey, "Stale", "from an old version");
        reg.SetString(Root::ClassesRoot, kClassKey + "\\LocalServer32", "", "/old/server");
        reg.SetString(Root::ClassesRoot, kClassKey + "\\Programmable", "Stale", "x");
        reg.SetDword(Root::LocalMachine, kBhoKey + "\\" + kClsid, "Stale", 2);
        reg.Commit();
    }
    ASSERT_EQ(CallRegistration(QX_IE_MODULE_PATH, true), S_OK);
    Store reg(Store::Mode::Read);
    EXPECT_FALSE(reg.QueryValue(Root::ClassesRoot, kClassKey, "Stale"));
    EXPECT_FALSE(reg.KeyExists(Root::ClassesRoot, kClassKey + "\\LocalServer32"));
    EXPECT_TRUE(reg.ValueNames(Root::ClassesRoot, kClassKey + "\\Programmable").empty());
    // Comparing the whole list catches a surviving "Stale" as well as a lost NoExplorer.
    EXPECT_EQ(reg.ValueNames(Root::LocalMachine, kBhoKey + "\\" + kClsid),
              (std::vector<std::string>{"", "NoExplorer"}));
    const std::string file = ReadFile(registryPath_);
    // The closing bracket limits the match to the key's own header; without it, subkeys such as
    // ProgID would be counted too.
    EXPECT_EQ(Occurrences(file, "[HKEY_CLASSES_ROOT\\" + kClassKey + "]"), 1u);
    EXPECT_EQ(Occurrences(file, "[HKEY_LOCAL_MACHINE\\" + kBhoKey + "\\" + kClsid + "]"), 1u);
    EXPECT_EQ(Occurrences(file, "ThreadingModel"), 1u);
}

TEST_F(ServerTest, UnregistrationRemovesTheEntriesAndKeepsNoRemoveKeys) {
    {
        Store reg(Store::Mode::Write);
        // A neighbour under the shared CLSID key, which shows that removal takes the module's own
        // subkey and not the parent.
        reg.SetString(Root::ClassesRoot, "CLSID\\{OTHER}", "", "another class");
        reg.Commit();
    }
    ASSERT_EQ(CallRegistration(QX_IE_MODULE_PATH, true), S_OK);
    ASSERT_EQ(CallRegistration(QX_IE_MODULE_PATH, false), S_OK);
    // Removing what is already gone succeeds, and changes nothing.
    const std::string once = ReadFile(registryPath_);
    EXPECT_EQ(CallRegistration(QX_IE_MODULE_PATH, false), S_OK);
    EXPECT_EQ(ReadFile(registryPath_), once);
    Store reg(Store::Mode::Read);
    for (const std::string& gone : std::vector<std::string>{kClassKey, "QXPluginForIE.QXBHO", "QXPluginForIE.QXBHO.1", "AppID\\" + kAppId,
          "AppID\\QXPluginForIE.DLL", "TypeLib\\" + kLibId, "Interface\\" + kIid}) {
        EXPECT_FALSE(reg.KeyExists(Root::ClassesRoot, gone)) << gone;
    }
    EXPECT_FALSE(reg.KeyExists(Root::LocalMachine, kBhoKey + "\\" + kClsid));
    // AppID, CLSID and the helper object key are shared with other software, so they stay even
    // when unregistration leaves them without subkeys.
    EXPECT_TRUE(reg.KeyExists(Root::ClassesRoot, "AppID"));
    EXPECT_TRUE(reg.KeyExists(Root::ClassesRoot, "CLSID"));
    EXPECT_TRUE(reg.KeyExists(Root::LocalMachine, kBhoKey));
    EXPECT_EQ(reg.QueryString(Root::ClassesRoot, "CLSID\\{OTHER}", ""), "another class");
}

TEST_F(ServerTest, RegistrationFailingHalfWayKeepsEarlierEntriesInAnIntactFile) {
    {
        Store reg(Store::Mode::Write);
        // An unrelated value that has to survive both the failed registration and the later
        // removal.
        reg.SetString(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath", "/opt/qx");
        reg.Commit();
    }
    // A module path over 259 characters fails the class script after the AppID script ran.
    std::string deep = dir_;
    while (deep.size() < 280) deep += "/directory-level";
    // The directory alone has at least 280 characters, so the full path exceeds the limit whatever
    // the length of dir_.
    const std::string module = CopyModule(deep);
    // 0x8007007A wraps Win32 error 122, ERROR_INSUFFICIENT_BUFFER. The cast is needed because the
    // literal is unsigned while HRESULT is signed.
    EXPECT_EQ(CallRegistration(module, true), static_cast<HRESULT>(0x8007007A));

    Store reg(Store::Mode::Read);  // parses: the file is a complete registry
    // There is no rollback: what the AppID script wrote stays, while nothing from the class script
    // or the helper object entry is present.
    EXPECT_EQ(reg.QueryString(Root::ClassesRoot, "AppID\\" + kAppId, ""), "QXPluginForIE");
    EXPECT_FALSE(reg.KeyExists(Root::ClassesRoot, kClassKey));
    EXPECT_FALSE(reg.KeyExists(Root::LocalMachine, kBhoKey));
    EXPECT_EQ(reg.QueryString(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath"), "/opt/qx");

    // What the failed registration left can still be removed from the same module.
    EXPECT_EQ(CallRegistration(module, false), S_OK);
    // Opened after the removal, so it shows the new state; reg was opened before it.
    Store after(Store::Mode::Read);
    EXPECT_FALSE(after.KeyExists(Root::ClassesRoot, "AppID\\" + kAppId));
    EXPECT_FALSE(after.KeyExists(Root::ClassesRoot, "AppID\\QXPluginForIE.DLL"));
    EXPECT_EQ(after.QueryString(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath"), "/opt/qx");
}

TEST_F(ServerTest, ARegistryTheUserMayNotWriteRefusesRegistrationWithAccessDenied) {
    {
        Store reg(Store::Mode::Write);
        reg.SetString(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath", "/opt/qx");
        reg.Commit();
    }
    // Mode 0444 takes the write permission away from the owner too, while the registry remains
    // readable.
    ASSERT_EQ(::chmod(registryPath_.c_str(), 0444), 0);
    const std::string before = ReadFile(registryPath_);
    // 0x80070005 is E_ACCESSDENIED. Unregistration needs to write as well and is refused with the
    // same code.
    EXPECT_EQ(CallRegistration(QX_IE_MODULE_PATH, true), static_cast<HRESULT>(0x80070005));
    EXPECT_EQ(CallRegistration(QX_IE_MODULE_PATH, false), static_cast<HRESULT>(0x80070005));
    EXPECT_EQ(ReadFile(registryPath_), before);
}

TEST_F(ServerTest, AModulePathWithALineBreakIsRefusedBeforeAnythingIsWritten) {
    {
        Store reg(Store::Mode::Write);
        reg.SetString(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath", "/opt/qx");
        reg.Commit();
    }
    const std::string before = ReadFile(registryPath_);
    const std::string module = CopyModule(dir_ + "/two\nlines");
    // 0x8007007B wraps Win32 error 123, ERROR_INVALID_NAME. Unlike the path that is too long, this
    // one is rejected before the AppID script has written its entries, so the file stays
    // identical.
    EXPECT_EQ(CallRegistration(module, true), static_cast<HRESULT>(0x8007007B));
    EXPECT_EQ(ReadFile(registryPath_), before);
    // Removal from the same path still succeeds, although nothing had been registered from it.
    EXPECT_EQ(CallRegistration(module, false), S_OK);
}

TEST_F(ServerTest, AModulePathWithAnApostropheRegistersAndLoadsFromTheRegistry) {
    const std::string module = CopyModule(dir_ + "/it's here");
    ASSERT_EQ(CallRegistration(module, true), S_OK);
    // The path must come back character for character, since the load that follows depends on this
    // entry.
    EXPECT_EQ(qxreg::ReadString(Root::ClassesRoot, kClassKey + "\\InprocServer32", ""), module);
    LoadRegisteredServer();
    EXPECT_TRUE(CreateHelper());
}

TEST_F(ServerTest, ClassObjectAndInstanceCreationFollowTheCOMRules) {
    ASSERT_EQ(CallRegistration(QX_IE_MODULE_PATH, true), S_OK);
    LoadRegisteredServer();
    // A non-null start value makes the later nullptr check meaningful: a failing call has to clear
    // the out pointer, not just leave it alone.
    void* object = reinterpret_cast<void*>(1);
    // An interface id serves here as a class id that the module does not offer.
    EXPECT_EQ(runtime_->GetClassObject(IID_IWebBrowser2, IID_IClassFactory, &object),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(runtime_->GetClassObject(clsid_, IID_IClassFactory, nullptr), E_POINTER);
    // The class is known this time, but its factory has no IDispatch, so the error differs from
    // the one for an unknown class.
    EXPECT_EQ(runtime_->GetClassObject(clsid_, IID_IDispatch, &object), E_NOINTERFACE);

    // The factory is created once and kept.
    ComPtr<IUnknown> again;
    ASSERT_EQ(runtime_->GetClassObject(clsid_, IID_IUnknown, again.OutVoid()), S_OK);
    // A second request yields the pointer already held in factory_ instead of a new factory.
    EXPECT_EQ(static_cast<void*>(again.Get()), static_cast<void*>(factory_.Get()));
    again.Reset();

    ComPtr<IUnknown> outer = CreateHelper();
    object = reinterpret_cast<void*>(1);
    // A non-null outer object asks for aggregation, which the factory declines while also clearing
    // the out pointer.
    EXPECT_EQ(factory_->CreateInstance(outer.Get(), IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(factory_->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(factory_->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // Every reference to the module's objects has to go before CanUnloadNow can say S_OK; what
    // could still hold it back then is a leak from a refused creation.
    outer.Reset();
    factory_.Reset();
    EXPECT_EQ(runtime_->CanUnloadNow(), S_OK);  // the refused instance left nothing behind
}

// Three things keep the module loaded: a held factory, a living object and a server lock. Each is
// released in turn to show that it counts by itself.
TEST_F(ServerTest, CanUnloadNowOnlyWhenNoObjectFactoryOrServerLockIsHeld) {
    ASSERT_EQ(CallRegistration(QX_IE_MODULE_PATH, true), S_OK);
    LoadRegisteredServer();
    EXPECT_EQ(runtime_->CanUnloadNow(), S_FALSE);  // the factory is held
    ComPtr<IUnknown> helper = CreateHelper();
    factory_.Reset();
    EXPECT_EQ(runtime_->CanUnloadNow(), S_FALSE);  // the object lives
    helper.Reset();
    EXPECT_EQ(runtime_->CanUnloadNow(), S_OK);

    ASSERT_EQ(runtime_->GetClassObject(clsid_, IID_IClassFactory, factory_.OutVoid()), S_OK);
    // The lock belongs to the module and not to this pointer, so it still counts after the factory
    // is released.
    ASSERT_EQ(factory_->LockServer(TRUE), S_OK);
    factory_.Reset();
    EXPECT_EQ(runtime_->CanUnloadNow(), S_FALSE);
    // The lock is undone through a newly fetched factory pointer, which is then released as well.
    ASSERT_EQ(runtime_->GetClassObject(clsid_, IID_IClassFactory, factory_.OutVoid()), S_OK);
    ASSERT_EQ(factory_->LockServer(FALSE), S_OK);
    factory_.Reset();
    EXPECT_EQ(runtime_->CanUnloadNow(), S_OK);
}

TEST_F(ServerTest, TheObjectAnswersItsInterfacesAndRefusesOthers) {
    ASSERT_EQ(CallRegistration(QX_IE_MODULE_PATH, true), S_OK);
    LoadRegisteredServer();
    ComPtr<IUnknown> helper = CreateHelper();
    ComPtr<IUnknown> unknown, qxbho, dispatch, withSite, other;
    ASSERT_EQ(helper->QueryInterface(IID_IUnknown, unknown.OutVoid()), S_OK);
    ASSERT_EQ(helper->QueryInterface(IID_IQXBHO, qxbho.OutVoid()), S_OK);
    ASSERT_EQ(helper->QueryInterface(IID_IDispatch, dispatch.OutVoid()), S_OK);
    ASSERT_EQ(helper->QueryInterface(IID_IObjectWithSite, withSite.OutVoid()), S_OK);
    // COM requires one fixed IUnknown pointer per object, because that is how callers compare
    // identity.
    EXPECT_EQ(unknown.Get(), helper.Get());
    // Both requests are answered with the same pointer, as is usual when one interface extends the
    // other.
    EXPECT_EQ(qxbho.Get(), dispatch.Get());
    EXPECT_EQ(helper->QueryInterface(IID_IClassFactory, other.OutVoid()), E_NOINTERFACE);
    // Refused although the object reacts to browser events once it has a site, so the event
    // interface cannot be obtained from the object itself.
    EXPECT_EQ(helper->QueryInterface(DIID_DWebBrowserEvents2, other.OutVoid()), E_NOINTERFACE);
    EXPECT_FALSE(other);
    EXPECT_EQ(helper->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

// Fixture for an object that is registered, loaded and created but has no site yet. Each test
// decides which fake browser to hand to SetSite.
class SiteTest : public ServerTest {
protected:
    // The local helper is released on return, so site_ is then the pointer through which a test
    // keeps the object alive. Attach takes over the reference a new fake starts with, without
    // adding another.
    void SetUp() override {
        ServerTest::SetUp();
        ASSERT_EQ(CallRegistration(QX_IE_MODULE_PATH, true), S_OK);
        LoadRegisteredServer();
        ComPtr<IUnknown> helper = CreateHelper();
        ASSERT_EQ(helper->QueryInterface(IID_IObjectWithSite, site_.OutVoid()), S_OK);
        browser_ = ComPtr<FakeBrowser>::Attach(new FakeBrowser);
        frame_ = ComPtr<FakeBrowser>::Attach(new FakeBrowser);
    }
    // The order breaks the reference cycle: SetSite(nullptr) drops the connection to the browser,
    // then clearing the windows drops the published object they hold, and the base class cleans up
    // last. The null checks cover a SetUp that stopped early and tests that have already reset
    // site_.
    void TearDown() override {
        if (site_) site_->SetSite(nullptr);
        site_.Reset();
        if (browser_) browser_->Window()->Clear();
        if (frame_) frame_->Window()->Clear();
        browser_.Reset();
        frame_.Reset();
        ServerTest::TearDown();
    }
    // Both fakes are of the same type; the one passed to SetSite is the top level as far as the
    // object is concerned.
    IWebBrowser2* Top() const { return browser_.Get(); }
    IWebBrowser2* Frame() const { return frame_.Get(); }

    ComPtr<IObjectWithSite> site_;
    ComPtr<FakeBrowser> browser_;
    ComPtr<FakeBrowser> frame_;
};

TEST_F(SiteTest, GetSiteAndSetSiteNullWithoutAConnection) {
    void* out = reinterpret_cast<void*>(1);
    // Without a site GetSite fails, and it clears the out pointer as well.
    EXPECT_EQ(site_->GetSite(IID_IUnknown, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(site_->GetSite(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(site_->SetSite(nullptr), S_OK);
    EXPECT_EQ(site_->GetSite(IID_IUnknown, &out), E_FAIL);

    // A site that is no browser is held, but nothing connects.
    ComPtr<FakeWindow> notABrowser = ComPtr<FakeWindow>::Attach(new FakeWindow);
    ULONG before = notABrowser->Refs();
    EXPECT_EQ(site_->SetSite(static_cast<IHTMLWindow2*>(notABrowser.Get())), S_OK);
    // Exactly one more reference: the site is held once, and asking it for a browser interface
    // left nothing behind.
    EXPECT_EQ(notABrowser->Refs(), before + 1);
    ComPtr<IDispatchEx> back;
    // The requested interface comes from the site itself, so GetSite works for ids that the helper
    // knows nothing about.
    EXPECT_EQ(site_->GetSite(IID_IDispatchEx, back.OutVoid()), S_OK);
    // Released now, or it would distort the reference count compared at the end.
    back.Reset();
    EXPECT_EQ(site_->SetSite(nullptr), S_OK);
    EXPECT_EQ(notABrowser->Refs(), before);
}

TEST_F(SiteTest, SetSiteConnectsToTheBrowserAndSetSiteNullLetsGo) {
    // Baseline for the end of the test, when the site and event references must all be gone again.
    const ULONG before = browser_->Refs();
    ASSERT_EQ(site_->SetSite(Top()), S_OK);
    EXPECT_EQ(browser_->Events()->Connections(), 1u);
    ComPtr<IWebBrowser2> back;
    ASSERT_EQ(site_->GetSite(IID_IWebBrowser2, back.OutVoid()), S_OK);
    EXPECT_EQ(back.Get(), Top());
    back.Reset();

    // The connection keeps the object alive after everyone else let go.
    ComPtr<IObjectWithSite> keep = site_;
    site_.Reset();
    keep.Reset();
    EXPECT_EQ(runtime_->CanUnloadNow(), S_FALSE);
    // The event still reaches the object, which then publishes itself on the window. That property
    // is also the way back to it, since the test gave up its own pointers.
    browser_->FireNavigateComplete2(Top());
    ComPtr<IDispatch> published = browser_->Window()->Property("VantrelQXExchange");
    ASSERT_TRUE(published);
    ASSERT_EQ(published->QueryInterface(IID_IObjectWithSite, site_.OutVoid()), S_OK);
    published.Reset();
    // The window's property holds a reference to the object, which would otherwise keep the module
    // loaded at the end.
    browser_->Window()->Clear();

    ASSERT_EQ(site_->SetSite(nullptr), S_OK);
    EXPECT_EQ(browser_->Events()->Connections(), 0u);
    EXPECT_EQ(browser_->Refs(), before);
    // With the connection gone and the window cleared, these are the last two references that keep
    // the module loaded.
    site_.Reset();
    factory_.Reset();
    EXPECT_EQ(runtime_->CanUnloadNow(), S_OK);
}

TEST_F(SiteTest, AFailedConnectionLeavesTheObjectUnpublished) {
    // The browser refuses the event connection, yet SetSite reports S_OK; the failure shows in
    // that later events publish nothing.
    browser_->Events()->refuseAdvise = true;
    EXPECT_EQ(site_->SetSite(Top()), S_OK);
    browser_->Events()->refuseAdvise = false;
    browser_->FireNavigateComplete2(Top());
    EXPECT_EQ(browser_->Window()->puts, 0);
    EXPECT_EQ(site_->SetSite(nullptr), S_OK);  // without a connection, no unadvise
}

TEST_F(SiteTest, ASecondSiteReplacesTheFirstConnection) {
    ASSERT_EQ(site_->SetSite(Top()), S_OK);
    ASSERT_EQ(site_->SetSite(Frame()), S_OK);
    // Connecting to the second browser has to end the first subscription, or events from both
    // would arrive.
    EXPECT_EQ(browser_->Events()->Connections(), 0u);
    EXPECT_EQ(frame_->Events()->Connections(), 1u);
}

// Follows one flag through a series of events. A top-level BeforeNavigate2 holds DownloadBegin
// back until the top-level DocumentComplete, while frames publish throughout and do not touch the
// flag. The counter puts on each window shows where the object was published and how often.
TEST_F(SiteTest, NavigationEventsPublishOnTheRightWindows) {
    ASSERT_EQ(site_->SetSite(Top()), S_OK);
    FakeWindow* top = browser_->Window();
    FakeWindow* frame = frame_->Window();

    // A frame's NavigateComplete2 publishes on the frame's window only.
    browser_->FireNavigateComplete2(Frame());
    EXPECT_EQ(frame->puts, 1);
    EXPECT_EQ(top->puts, 0);
    EXPECT_EQ(frame->lastLocale, LOCALE_USER_DEFAULT);
    ComPtr<IDispatch> onFrame = frame->Property("VantrelQXExchange");
    ASSERT_TRUE(onFrame);
    ComPtr<IUnknown> identity, expected;
    // The two pointers may belong to different interfaces, so both are turned into IUnknown, the
    // one pointer that has to match for the same object.
    onFrame->QueryInterface(IID_IUnknown, identity.OutVoid());
    site_->QueryInterface(IID_IUnknown, expected.OutVoid());
    EXPECT_EQ(identity.Get(), expected.Get());

    // A frame's BeforeNavigate2 leaves the flag alone: DownloadBegin still publishes.
    browser_->FireBeforeNavigate2(Frame());
    browser_->FireDownloadBegin();
    EXPECT_EQ(top->puts, 1);

    // The top level's BeforeNavigate2 holds publishing back until its DocumentComplete.
    browser_->FireBeforeNavigate2(Top());
    browser_->FireDownloadBegin();
    browser_->FireNavigateComplete2(Frame());  // a frame still publishes
    // Still 1 from the DownloadBegin before this navigation; the one fired just now was held back,
    // while the frame went from 1 to 2.
    EXPECT_EQ(top->puts, 1);
    EXPECT_EQ(frame->puts, 2);
    browser_->FireDocumentComplete(Frame());   // a frame's completion does not end it
    browser_->FireDownloadBegin();
    EXPECT_EQ(top->puts, 1);
    // Publishes by itself, taking the count from 1 to 2, and ends the holding back.
    browser_->FireDocumentComplete(Top());
    EXPECT_EQ(top->puts, 2);

    // Afterwards DownloadBegin republishes while the page is not complete.
    const struct {
        std::u16string state;
        bool publishes;
    } states[] = {{u"loading", true}, {u"interactive", true}, {u"complete", false},
                  {u"Complete", true}};
    // Only the exact text "complete" prevents publishing. The comparison is case-sensitive, so
    // "Complete" counts as unfinished and publishes.
    for (const auto& s : states) {
        browser_->Document()->readyState = s.state;
        int before = top->puts;
        browser_->FireDownloadBegin();
        EXPECT_EQ(top->puts, before + (s.publishes ? 1 : 0)) << Utf16ToUtf8(s.state);
    }
    // A state that cannot be read is treated like an unfinished page, so the object is published.
    browser_->Document()->failReadyState = true;
    int before = top->puts;
    browser_->FireDownloadBegin();
    EXPECT_EQ(top->puts, before + 1);
}

TEST_F(SiteTest, PublishingStopsQuietlyWhereTheBrowserCannotTakeIt) {
    ASSERT_EQ(site_->SetSite(Top()), S_OK);
    browser_->failDocument = true;
    // Requests are measured from here because the fake may have been asked for its document
    // earlier.
    int requests = browser_->documentRequests;
    browser_->FireDownloadBegin();  // asks twice: once for the state, once to publish
    EXPECT_EQ(browser_->documentRequests, requests + 2);
    browser_->FireNavigateComplete2(Top());
    EXPECT_EQ(browser_->Window()->puts, 0);
    browser_->failDocument = false;
    // Now the document is available but the window refuses the new property, so publishing stops
    // one step later.
    browser_->Window()->refuseProperties = true;
    browser_->FireDocumentComplete(Top());
    EXPECT_EQ(browser_->Window()->puts, 0);
    browser_->Window()->refuseProperties = false;

    // A null pDisp or one that is no browser ends the handler.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    browser_->Events()->Fire(DISPID_NAVIGATECOMPLETE2, &none);
    ComPtr<FakeWindow> stranger = ComPtr<FakeWindow>::Attach(new FakeWindow);
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    // DISPPARAMS lists arguments last first, so pDisp, the event's first parameter, goes into
    // args[1] and the address into args[0].
    args[1].vt = VT_DISPATCH;
    // The variant borrows this pointer; stranger owns the reference, and so args is not cleared.
    args[1].pdispVal = static_cast<IHTMLWindow2*>(stranger.Get());
    DISPPARAMS params{args, nullptr, 2, 0};
    browser_->Events()->Fire(DISPID_DOCUMENTCOMPLETE, &params);
    browser_->Events()->Fire(12345, &params);  // an event the object does not handle
    EXPECT_EQ(browser_->Window()->puts, 0);
    // None of the failures ended the connection: the next regular event publishes, and the count
    // goes from 0 to 1.
    browser_->FireNavigateComplete2(Top());
    EXPECT_EQ(browser_->Window()->puts, 1);
}

TEST_F(SiteTest, ScriptReachesTheMethodsByNameThroughTheTypeLibrary) {
    ASSERT_EQ(site_->SetSite(Top()), S_OK);
    browser_->FireDocumentComplete(Top());
    // The calls go through the object found on the window, as they would for script in a page.
    PageScript script(browser_->Window()->Property("VantrelQXExchange"));

    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(site_->QueryInterface(IID_IDispatch, dispatch.OutVoid()), S_OK);
    UINT count = 0;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<ITypeInfo> info;
    // There is one type info, at index 0, so index 1 is already out of range.
    EXPECT_EQ(dispatch->GetTypeInfo(1, 0, info.Out()), DISP_E_BADINDEX);
    ASSERT_EQ(dispatch->GetTypeInfo(0, 0, info.Out()), S_OK);
    BSTR doc = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, nullptr, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(BstrView(doc), u"IQXBHO Interface");
    SysFreeString(doc);

    // The mixed spellings show that names are matched without regard to case. Ids rise by one from
    // 0x60020000 in the order of the methods, so inserting a method in between would shift those
    // behind it.
    const struct {
        const char16_t* name;
        DISPID id;
    } ids[] = {{u"GetPluginVersion", 0x60020000}, {u"geterrorcount", 0x60020001},
               {u"GETNEXTERROR", 0x60020002},     {u"AttachDevice", 0x60020003},
               {u"UnattachDevice", 0x60020004},   {u"GetDeviceModel", 0x60020005},
               {u"addWaypoint", 0x60020006},      {u"AddGeocache", 0x60020007}};
    for (const auto& entry : ids) EXPECT_EQ(script.IdOf(entry.name), entry.id);
    HRESULT hr = S_OK;
    EXPECT_EQ(script.IdOf(u"SendWaypoint", &hr), DISPID_UNKNOWN);
    EXPECT_EQ(hr, DISP_E_UNKNOWNNAME);
    OLECHAR name[] = u"GetPluginVersion";
    LPOLESTR names[] = {name};
    DISPID id;
    // The interface id argument is reserved and must be IID_NULL; anything else is refused before
    // the name is looked up.
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_IDispatch, names, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);

    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(script.Call(u"GetPluginVersion", {}, &result), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(BstrView(result.bstrVal), u"1.0, IE, Build 135821");
    VariantClear(&result);

    // Argument count and kinds are checked before the method runs.
    std::vector<VARIANT> fourArgs = {Int(45), Int(-70), Str(u"A"), Str(u"")};
    EXPECT_EQ(script.Call(u"AddWaypoint", fourArgs), DISP_E_BADPARAMCOUNT);
    ClearAll(fourArgs);
    VARIANT object;
    VariantInit(&object);
    object.vt = VT_DISPATCH;
    object.pdispVal = nullptr;
    // 99 cannot be a valid index here, so the check below proves that the position was written.
    UINT argError = 99;
    std::vector<VARIANT> badLabel = {Int(45), Int(-70), object, Str(u""), Int(0)};
    EXPECT_EQ(script.Call(u"AddWaypoint", badLabel, nullptr, &argError), DISP_E_TYPEMISMATCH);
    // Of five arguments the label is the third, so counted from the end its index is 5 - 3 = 2.
    EXPECT_EQ(argError, 2u);  // the label, counted from the last argument
    ClearAll(badLabel);
    ASSERT_EQ(script.Call(u"GetErrorCount", {}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    // Neither rejected call got as far as the facade, which would have queued a message.
    EXPECT_EQ(result.lVal, 0);

    // A null BSTR label is an empty label: the facade reports it.
    std::vector<VARIANT> nullLabel = {Int(45), Dbl(-70.5), Str(nullptr), Str(nullptr), Int(0)};
    ASSERT_EQ(script.Call(u"AddWaypoint", nullLabel), S_OK);
    ClearAll(nullLabel);
    ASSERT_EQ(script.Call(u"GetNextError", {}, &result), S_OK);
    EXPECT_EQ(BstrView(result.bstrVal), u"No label specified for waypoint.");
    VariantClear(&result);
    // The single message is gone, so this call returns an empty string and still S_OK.
    ASSERT_EQ(script.Call(u"GetNextError", {}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(result.bstrVal), 0u);
    VariantClear(&result);
}

// Calls the interface directly instead of through Invoke, which is how a null pointer can reach a
// method at all.
TEST_F(SiteTest, NullPointersThroughTheInterfaceAreRefused) {
    ComPtr<IQXBHO> qxbho;
    ASSERT_EQ(site_->QueryInterface(IID_IQXBHO, qxbho.OutVoid()), S_OK);
    VARIANT lat = Int(45), lon = Int(-70);
    BSTR text = SysAllocString(u"x");
    EXPECT_EQ(qxbho->AddWaypoint(lat, lon, nullptr, &text, 0), E_POINTER);
    EXPECT_EQ(qxbho->AddGeocache(nullptr, &text, lat, lon, &text, &text, &text, &text, 0), E_POINTER);
    EXPECT_EQ(qxbho->AddGeocache(&text, nullptr, lat, lon, &text, &text, &text, &text, 0), E_POINTER);
    EXPECT_EQ(qxbho->GetPluginVersion(nullptr), E_POINTER);
    EXPECT_EQ(qxbho->GetErrorCount(nullptr), E_POINTER);
    EXPECT_EQ(qxbho->GetNextError(nullptr), E_POINTER);
    EXPECT_EQ(qxbho->GetDeviceModel(nullptr), E_POINTER);
    // Starts at -1, so the 0 expected below must have been written by the call.
    LONG count = -1;
    ASSERT_EQ(qxbho->GetErrorCount(&count), S_OK);
    EXPECT_EQ(count, 0);  // the refused calls reached nothing
    SysFreeString(text);
}

TEST_F(SiteTest, WithoutARegisteredTypeLibraryScriptCallsFailWithTheLoadersError) {
    {
        Store reg(Store::Mode::Write);
        // SetUp has registered everything and loaded the module, so only the type library entry is
        // missing when the calls are made.
        reg.DeleteTree(Root::ClassesRoot, "TypeLib\\" + kLibId);
        reg.Commit();
    }
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(site_->QueryInterface(IID_IDispatch, dispatch.OutVoid()), S_OK);
    OLECHAR name[] = u"GetPluginVersion";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    // IID_NULL is the correct value here, which leaves the missing library as the cause of the
    // error.
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), TYPE_E_LIBNOTREGISTERED);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Invoke is given the id directly and fails in the same way, so it needs the library even when
    // no name lookup came first.
    EXPECT_EQ(dispatch->Invoke(0x60020000, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr,
                               nullptr),
              TYPE_E_LIBNOTREGISTERED);
}

// A plain TEST without the fixture, since nothing is registered or loaded as a server.
TEST(ModuleFileTest, CarriesItsTypeLibraryScriptsAndAReadableVersionBlock) {
    std::string version;
    ASSERT_EQ(LoadResourceFromFile(QX_IE_MODULE_PATH, "VERSION", 1, &version), S_OK);
    for (const char* line :
         {"FILEVERSION=1.0.0.1\n", "PRODUCTVERSION=1.0.0.1\n", "FILETYPE=VFT_DLL\n",
          "Translation=0x0409 1252\n", "CompanyName=Vantrel\n",
          "FileDescription=Vantrel GPS Link\n", "ProductName=Vantrel GPS Link\n",
          "InternalName=QXPluginForIE.dll\n", "OriginalFilename=QXPluginForIE.dll\n",
          "FileVersion=1.0.0.1\n", "ProductVersion=1.0.0.1\n"}) {
        EXPECT_NE(version.find(line), std::string::npos) << line;
    }
    std::string script;
    // Only the presence of the two registration scripts is checked; their effect is covered by the
    // registration tests.
    EXPECT_EQ(LoadResourceFromFile(QX_IE_MODULE_PATH, "REGISTRY", 101, &script), S_OK);
    EXPECT_EQ(LoadResourceFromFile(QX_IE_MODULE_PATH, "REGISTRY", 102, &script), S_OK);

    ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadTypeLib(QX_IE_MODULE_PATH, lib.Out()), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, LIBID_QXPluginForIELib);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    // The attribute block belongs to the library and goes back through its own release call, not
    // through a general free.
    lib->ReleaseTLibAttr(attr);
    BSTR name = nullptr, doc = nullptr;
    // Index -1 asks for the documentation of the library itself rather than of one of its types.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(BstrView(name), u"QXPluginForIELib");
    EXPECT_EQ(BstrView(doc), u"QXPluginForIE 1.0 Type Library");
    // Both strings are freed here because the same variables receive the class's name and
    // description next.
    SysFreeString(name);
    SysFreeString(doc);
    ComPtr<ITypeInfo> coclass;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_QXBHO, coclass.Out()), S_OK);
    ASSERT_EQ(coclass->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(BstrView(name), u"QXBHO");
    EXPECT_EQ(BstrView(doc), u"QXBHO Class");
    SysFreeString(name);
    SysFreeString(doc);
}

}  // namespace
}  // namespace fakeie
