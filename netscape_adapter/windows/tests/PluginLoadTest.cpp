// npqxplugin.dll loaded as a browser loads it: a plain LoadLibraryW of its full path, from a
// working directory of its own, with a search path of Windows' folders only. This program is
// linked statically and lives in a folder of its own, so it neither imports the compiler's
// runtime DLLs nor has them beside it: what the plugin needs it must find beside itself. The
// installation copied for each test is the build's program directory, or the Windows folder
// named by QX_NETSCAPE_INSTALLATION (an installed copy). The plugin's folder has a name
// beyond ASCII and beyond any ANSI code page.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BrowserExports.h"
#include "NpApi.h"
#include "ScriptBridge.h"

namespace {

using driver::BrowserGetEntryPoints;
using driver::BrowserInitialize;
using driver::BrowserShutdown;

const wchar_t kInstallationKey[] = L"SOFTWARE\\Vantrel\\QXWeb";
const char kErrorSendingWaypoint[] =
    "Error sending waypoint to device. Please try again. Click the Help button to view "
    "troubleshooting tips.";

std::wstring Wide(const std::string& utf8) {
    std::wstring wide(utf8.size(), L'\0');
    wide.resize(::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      &wide[0], static_cast<int>(wide.size())));
    return wide;
}

std::string Utf8(const std::wstring& wide) {
    std::string utf8(wide.size() * 3, '\0');
    utf8.resize(::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      &utf8[0], static_cast<int>(utf8.size()), nullptr, nullptr));
    return utf8;
}

// A path of the build on the host, as wine shows it (the host's root is Z:).
std::wstring HostPath(const char* path) {
    std::wstring windows = L"Z:" + Wide(path);
    for (wchar_t& c : windows) {
        if (c == L'/') c = L'\\';
    }
    return windows;
}

std::wstring InstallationSource() {
    wchar_t named[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableW(L"QX_NETSCAPE_INSTALLATION", named, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(named, length)
                                           : HostPath(QX_PROGRAM_DIRECTORY);
}

std::vector<std::wstring> DllsIn(const std::wstring& directory) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((directory + L"\\*.dll").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(found.cFileName);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return names;
}

bool Copy(const std::wstring& from, const std::wstring& directory, const std::wstring& name) {
    return ::CopyFileW((from + L"\\" + name).c_str(), (directory + L"\\" + name).c_str(), FALSE) !=
           FALSE;
}

// A new folder under the temporary one, removed with the files in it.
class Folder {
public:
    explicit Folder(const std::wstring& name) {
        wchar_t base[MAX_PATH];
        ::GetTempPathW(MAX_PATH, base);
        path_ = std::wstring(base) + name + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(counter_++);
        created_ = ::CreateDirectoryW(path_.c_str(), nullptr) != FALSE;
    }
    ~Folder() {
        WIN32_FIND_DATAW found;
        HANDLE search = ::FindFirstFileW((path_ + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                ::DeleteFileW((path_ + L"\\" + found.cFileName).c_str());
            } while (::FindNextFileW(search, &found));
            ::FindClose(search);
        }
        ::RemoveDirectoryW(path_.c_str());
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    bool Created() const { return created_; }
    const std::wstring& Path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::wstring path_;
    bool created_ = false;
};

// InstPath set for the test, and as it was (or absent) again afterwards.
class InstPath {
public:
    explicit InstPath(const std::wstring& directory) {
        DWORD size = sizeof saved_;
        had_ = ::RegGetValueW(HKEY_LOCAL_MACHINE, kInstallationKey, L"InstPath", RRF_RT_REG_SZ,
                              nullptr, saved_, &size) == ERROR_SUCCESS;
        set_ = Write(directory.c_str());
    }
    ~InstPath() {
        if (had_) {
            Write(saved_);
        } else {
            ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kInstallationKey, L"InstPath");
        }
    }
    InstPath(const InstPath&) = delete;
    InstPath& operator=(const InstPath&) = delete;
    bool Set() const { return set_; }

private:
    static bool Write(const wchar_t* value) {
        return ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kInstallationKey, L"InstPath", REG_SZ, value,
                                 static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t))) ==
               ERROR_SUCCESS;
    }
    wchar_t saved_[1024] = {};
    bool had_ = false;
    bool set_ = false;
};

// The sentences the process sends to the debugger output while it lives. OutputDebugString
// raises a continuable exception that a debugger would take; this handler sees it first and
// passes it on.
class DebuggerOutput {
public:
    DebuggerOutput() : handler_(::AddVectoredExceptionHandler(1, &Seen)) { text_.clear(); }
    ~DebuggerOutput() { ::RemoveVectoredExceptionHandler(handler_); }
    DebuggerOutput(const DebuggerOutput&) = delete;
    DebuggerOutput& operator=(const DebuggerOutput&) = delete;
    const std::string& Text() const { return text_; }

private:
    static LONG CALLBACK Seen(EXCEPTION_POINTERS* pointers) {
        const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
        if (record.NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
        const ULONG_PTR length = record.ExceptionInformation[0];
        if (record.ExceptionCode == DBG_PRINTEXCEPTION_WIDE_C) {
            const wchar_t* text = reinterpret_cast<const wchar_t*>(record.ExceptionInformation[1]);
            text_ += Utf8(std::wstring(text, length > 0 ? length - 1 : 0));
            text_ += '\n';
            // Windows then raises the narrow form of the same text.
            skipNarrow_ = true;
        } else if (record.ExceptionCode == DBG_PRINTEXCEPTION_C) {
            if (!skipNarrow_) {
                const char* text = reinterpret_cast<const char*>(record.ExceptionInformation[1]);
                text_ += std::string(text, length > 0 ? length - 1 : 0);
                text_ += '\n';
            }
            skipNarrow_ = false;
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
    static inline std::string text_;
    static inline bool skipNarrow_ = false;
    PVOID handler_;
};

// npqxplugin.dll from `folder`, loaded as a browser loads it, and its three exports.
class LoadedPlugin {
public:
    explicit LoadedPlugin(const std::wstring& folder)
        : path_(folder + L"\\npqxplugin.dll"), module_(::LoadLibraryW(path_.c_str())) {
        error_ = module_ == nullptr ? ::GetLastError() : 0;
        if (module_ == nullptr) return;
        getEntryPoints = Export<BrowserGetEntryPoints>("NP_GetEntryPoints");
        initialize = Export<BrowserInitialize>("NP_Initialize");
        shutdown = Export<BrowserShutdown>("NP_Shutdown");
    }
    ~LoadedPlugin() {
        if (module_ != nullptr) ::FreeLibrary(module_);
    }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    // Fails the test, with the loader's error, unless it loaded with all three exports.
    ::testing::AssertionResult Usable() const {
        if (module_ == nullptr)
            return ::testing::AssertionFailure()
                   << Utf8(path_) << " did not load (error " << error_ << ").";
        if (!getEntryPoints || !initialize || !shutdown)
            return ::testing::AssertionFailure() << Utf8(path_) << " lacks an entry point.";
        return ::testing::AssertionSuccess();
    }

    BrowserGetEntryPoints getEntryPoints = nullptr;
    BrowserInitialize initialize = nullptr;
    BrowserShutdown shutdown = nullptr;

private:
    template <class Function>
    Function Export(const char* name) const {
        return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
    }

    std::wstring path_;
    HMODULE module_;
    DWORD error_ = 0;
};

// npqxplugin.dll and the compiler's runtime DLLs that the plugin module imports, as the plugin's
// folder holds them.
bool CopyPlugin(const std::wstring& source, const std::wstring& folder) {
    if (!Copy(source, folder, L"npqxplugin.dll")) return false;
    // '|'-separated; none on x86_64.
    const std::wstring runtime = L"" QX_SHARED_RUNTIME_DLLS;
    for (std::size_t start = 0; start < runtime.size();) {
        const std::size_t end = std::min(runtime.find(L'|', start), runtime.size());
        if (!Copy(source, folder, runtime.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

void* Alloc(uint32_t size) { return std::malloc(size ? size : 1); }
void Free(void* block) { std::free(block); }

NPNetscapeFuncs BrowserTable() {
    NPNetscapeFuncs table{};
    table.size = sizeof table;
    table.version = 27;
    table.memalloc = &Alloc;
    table.memfree = &Free;
    driver::ScriptBridge::Fill(table);
    return table;
}

// A simulated receiver on a loopback virtual bus of its own, in a process of its own (the
// simulator's program from the build, which has its libraries beside it), until the test ends.
// The process is in a job that ends it when this program ends, however that happens, and it
// inherits nothing but its end of the pipe, so it can hold nothing of this program open.
class SimulatedReceiver {
public:
    SimulatedReceiver() : bus_(L"qx-np-bus"), job_(::CreateJobObjectW(nullptr, nullptr)) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (job_ == nullptr || !::SetInformationJobObject(job_, JobObjectExtendedLimitInformation,
                                                          &limits, sizeof limits))
            return;
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        if (!::CreatePipe(&read, &write, &inherited, 0)) return;
        ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<char> attributes(size);
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdOutput = write;
        startup.StartupInfo.hStdError = write;
        startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        bool started = ::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) &&
                       ::UpdateProcThreadAttribute(startup.lpAttributeList, 0,
                                                   PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &write,
                                                   sizeof write, nullptr, nullptr);
        std::wstring command = L"\"" + HostPath(QX_RECEIVER_SIM) + L"\" --bus \"" + bus_.Path() +
                               L"\" --name qx-np --model \"QX 320\"";
        started = started &&
                  ::CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE,
                                   CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                   nullptr, &startup.StartupInfo, &process_) &&
                  ::AssignProcessToJobObject(job_, process_.hProcess) &&
                  ::ResumeThread(process_.hThread) != static_cast<DWORD>(-1);
        if (startup.lpAttributeList != nullptr && size > 0)
            ::DeleteProcThreadAttributeList(startup.lpAttributeList);
        ::CloseHandle(write);
        // The simulator says so once its receiver is plugged in; a simulator that ends closes
        // the pipe, which ends the read.
        if (started) {
            char buffer[512];
            DWORD got = 0;
            while (output_.find("plugged in") == std::string::npos &&
                   ::ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0)
                output_.append(buffer, got);
        }
        ::CloseHandle(read);
        pluggedIn_ = output_.find("plugged in") != std::string::npos;
    }
    ~SimulatedReceiver() {
        if (process_.hProcess != nullptr) {
            ::TerminateProcess(process_.hProcess, 0);
            ::WaitForSingleObject(process_.hProcess, 10000);
            ::CloseHandle(process_.hProcess);
            ::CloseHandle(process_.hThread);
        }
        if (job_ != nullptr) ::CloseHandle(job_);
    }
    SimulatedReceiver(const SimulatedReceiver&) = delete;
    SimulatedReceiver& operator=(const SimulatedReceiver&) = delete;

    bool PluggedIn() const { return pluggedIn_; }
    const std::string& Output() const { return output_; }
    const std::wstring& Bus() const { return bus_.Path(); }

private:
    Folder bus_;
    HANDLE job_;
    PROCESS_INFORMATION process_{};
    std::string output_;
    bool pluggedIn_ = false;
};

// The loader's own sandbox: a working directory and a search path that hold nothing of ours.
class PluginLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(elsewhere_.Created());
        wchar_t saved[MAX_PATH];
        ::GetCurrentDirectoryW(MAX_PATH, saved);
        savedDirectory_ = saved;
        ASSERT_TRUE(::SetCurrentDirectoryW(elsewhere_.Path().c_str()));
        std::vector<wchar_t> path(::GetEnvironmentVariableW(L"PATH", nullptr, 0) + 1);
        ::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
        savedPath_ = path.data();
        wchar_t windows[MAX_PATH];
        ::GetWindowsDirectoryW(windows, MAX_PATH);
        ::SetEnvironmentVariableW(L"PATH",
                                  (std::wstring(windows) + L"\\system32;" + windows).c_str());
    }
    void TearDown() override {
        ::SetCurrentDirectoryW(savedDirectory_.c_str());
        ::SetEnvironmentVariableW(L"PATH", savedPath_.c_str());
    }

    Folder elsewhere_{L"qx-np-cwd"};
    std::wstring savedDirectory_;
    std::wstring savedPath_;
};

// The plugin's folder, as a browser's plugin folder would hold it, apart from the installation
// InstPath names: through the plugin a contract error the device library throws (a latitude
// off the globe, refused by the waypoint's setter inside dmGantry.dll) is caught by the plugin
// and queued for the page. On 32-bit Windows that takes one libgcc shared by both, which the
// plugin module must have found beside itself; a copy each would end the process instead.
TEST_F(PluginLoadTest, LoadsFromItsOwnFolderAndCatchesTheDeviceLibrarysContractErrors) {
    const std::wstring source = InstallationSource();
    const std::vector<std::wstring> dlls = DllsIn(source);
    Folder installation(L"qx-np-installation");
    Folder plugin(L"qx-np-plugin \u03A9\u6F22");
    ASSERT_TRUE(installation.Created());
    ASSERT_TRUE(plugin.Created()) << "A folder name beyond ASCII could not be made.";
    for (const std::wstring& dll : dlls) ASSERT_TRUE(Copy(source, installation.Path(), dll));
    ASSERT_TRUE(Copy(source, plugin.Path(), L"" QX_PLUGIN_MODULE_FILE));
    ASSERT_TRUE(CopyPlugin(source, plugin.Path()));
    InstPath instPath(installation.Path());
    ASSERT_TRUE(instPath.Set());
    SimulatedReceiver receiver;
    ASSERT_TRUE(receiver.PluggedIn()) << receiver.Output();
    // The C runtime's copy of the environment, which the device library reads.
    ASSERT_EQ(::_putenv_s("QX_VIRTUAL_BUS", Utf8(receiver.Bus()).c_str()), 0);

    const std::wstring pluginModule = plugin.Path() + L"\\" QX_PLUGIN_MODULE_FILE;
    {
        LoadedPlugin loaded(plugin.Path());
        ASSERT_TRUE(loaded.Usable());
        EXPECT_EQ(::GetModuleHandleW(pluginModule.c_str()), nullptr)
            << "The plugin module was loaded before the browser called the plugin.";
        NPPluginFuncs funcs{};
        funcs.size = sizeof funcs;
        ASSERT_EQ(loaded.getEntryPoints(&funcs), NPERR_NO_ERROR);
        NPNetscapeFuncs table = BrowserTable();
        ASSERT_EQ(loaded.initialize(&table), NPERR_NO_ERROR);
        EXPECT_NE(::GetModuleHandleW(pluginModule.c_str()), nullptr);
        // The runtime the plugin module and the device library share is the copy beside the
        // plugin, not one from anywhere else.
        for (const wchar_t* name : {L"libgcc_s_dw2-1.dll", L"libwinpthread-1.dll"}) {
            HMODULE shared = ::GetModuleHandleW(name);
            if (shared == nullptr) continue;
            wchar_t path[MAX_PATH];
            const DWORD length = ::GetModuleFileNameW(shared, path, MAX_PATH);
            EXPECT_EQ(Utf8(std::wstring(path, length)), Utf8(plugin.Path() + L"\\" + name));
        }

        NPP_t instance{nullptr, nullptr};
        char type[] = "application/x-vantrelqx";
        ASSERT_EQ(funcs.newp(type, &instance, 1, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
        {
            driver::Script page(driver::ScriptableObjectOf(funcs, instance));
            ASSERT_NE(page.Object(), nullptr);
            ASSERT_TRUE(page.Call("AttachDevice"));
            ASSERT_EQ(page.Count(), 0) << page.CallText("GetNextError");
            EXPECT_EQ(page.CallText("GetDeviceModel"), "QX 320");
            EXPECT_TRUE(page.Call("AddWaypoint", {driver::Number(91.0), driver::Number(8.5),
                                                  driver::Text("Too far north"), driver::Null(),
                                                  driver::Int(0)}));
            EXPECT_EQ(page.Count(), 1);
            EXPECT_EQ(page.CallText("GetNextError"), kErrorSendingWaypoint);
            EXPECT_TRUE(page.Call("UnattachDevice"));
        }
        EXPECT_EQ(funcs.destroy(&instance, nullptr), NPERR_NO_ERROR);
        EXPECT_EQ(loaded.shutdown(), NPERR_NO_ERROR);
        EXPECT_EQ(::GetModuleHandleW(pluginModule.c_str()), nullptr)
            << "The plugin module was not released after NP_Shutdown.";
    }
    ::_putenv_s("QX_VIRTUAL_BUS", "");
}

// What the browser gets when the plugin module is not usable: an error from every export, the
// browser's table untouched, and the reason in the debugger output (in the ANSI code page under
// wine, so the folder's name is plain here).
TEST_F(PluginLoadTest, WithoutAUsablePluginModuleEveryExportAnswersAnError) {
    const std::wstring source = InstallationSource();
    const struct {
        const char* what;
        bool stub;  // a DLL without the entry points stands in for the plugin module
        std::string reasonStart;
        std::string reasonEnd;
    } cases[] = {
        {"no plugin module beside the plugin", false,
         "Vantrel GPS Link could not load its plugin module ", "(error 126)."},
        {"a plugin module without the entry points", true,
         "Vantrel GPS Link could not use its plugin module ",
         ", which has no entry point NP_GetEntryPoints."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder plugin(L"qx-np-broken");
        ASSERT_TRUE(CopyPlugin(source, plugin.Path()));
        const std::wstring pluginModule = plugin.Path() + L"\\" QX_PLUGIN_MODULE_FILE;
        if (c.stub) {
            ASSERT_TRUE(::CopyFileW(HostPath(QX_STUB_LIBRARY).c_str(), pluginModule.c_str(), FALSE));
        }
        DebuggerOutput debugger;
        LoadedPlugin loaded(plugin.Path());
        ASSERT_TRUE(loaded.Usable());
        NPPluginFuncs funcs{};
        funcs.size = sizeof funcs;
        EXPECT_EQ(loaded.getEntryPoints(&funcs), NPERR_MODULE_LOAD_FAILED_ERROR);
        EXPECT_EQ(funcs.newp, nullptr);
        EXPECT_EQ(funcs.version, 0);
        NPNetscapeFuncs table = BrowserTable();
        EXPECT_EQ(loaded.initialize(&table), NPERR_MODULE_LOAD_FAILED_ERROR);
        EXPECT_EQ(loaded.shutdown(), NPERR_MODULE_LOAD_FAILED_ERROR);
        EXPECT_EQ(::GetModuleHandleW(pluginModule.c_str()), nullptr);

        const std::string said = debugger.Text();
        const std::string sentence = c.reasonStart + Utf8(pluginModule);
        const std::size_t at = said.find(sentence);
        ASSERT_NE(at, std::string::npos) << said;
        const std::size_t lineEnd = said.find('\n', at);
        const std::string line = said.substr(at, lineEnd - at);
        ASSERT_GE(line.size(), c.reasonEnd.size());
        EXPECT_EQ(line.substr(line.size() - c.reasonEnd.size()), c.reasonEnd) << line;
    }
}

}  // namespace
