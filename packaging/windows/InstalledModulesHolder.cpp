// A stand-in for a browser that has the installed plugin loaded, for the installer's test.
//   installed_modules_holder hold NAME DLL...  loads each DLL as a browser loads a plugin (by
//     full path, its imports found beside it), names on standard output every module it then
//     holds (those imports included) and a line "ready", and keeps them all loaded until
//     `release NAME` is run (or ten minutes have passed, so that a test that died leaves no
//     holder behind). Meanwhile Windows refuses to overwrite or delete any of those files, as
//     it does while a browser window is open.
//   installed_modules_holder release NAME  lets the holder of that name go.
// The two meet through a named event of the logon session, not a pipe: every program the test
// starts meanwhile (the installer, the service it starts) would inherit the pipe's end. Runs on
// its main thread only; a holder blocks in its wait for the event and nowhere else.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string converted(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, &converted[0], size, nullptr, nullptr);
    converted.resize(static_cast<size_t>(size) - 1);
    return converted;
}

// Every module of this process, one "holding <path>" line each; false when Windows could not
// list them.
bool ListLoadedModules() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    MODULEENTRY32W module;
    module.dwSize = sizeof(module);
    for (BOOL more = ::Module32FirstW(snapshot, &module); more; more = ::Module32NextW(snapshot, &module))
        std::printf("holding %s\n", Utf8(module.szExePath).c_str());
    ::CloseHandle(snapshot);
    return true;
}

constexpr DWORD kLongestHoldMilliseconds = 10 * 60 * 1000;

std::wstring EventName(const wchar_t* name) { return std::wstring(L"Local\\VantrelGpsLink.InstallerTest.") + name; }

int Hold(const wchar_t* name, int count, wchar_t** paths) {
    HANDLE released = ::CreateEventW(nullptr, TRUE, FALSE, EventName(name).c_str());
    if (!released) {
        std::fprintf(stderr, "The holder could not make its event (Windows error %lu).\n", ::GetLastError());
        return 2;
    }
    for (int i = 0; i < count; ++i) {
        if (!::LoadLibraryExW(paths[i], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
            std::fprintf(stderr, "The DLL %s could not be loaded (Windows error %lu).\n", Utf8(paths[i]).c_str(),
                         ::GetLastError());
            return 2;
        }
    }
    if (!ListLoadedModules()) {
        std::fprintf(stderr, "The loaded modules could not be listed (Windows error %lu).\n", ::GetLastError());
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (::WaitForSingleObject(released, kLongestHoldMilliseconds) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "The holder was not released within ten minutes and lets go.\n");
        return 3;
    }
    return 0;
}

int Release(const wchar_t* name) {
    HANDLE released = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, EventName(name).c_str());
    if (!released || !::SetEvent(released)) {
        std::fprintf(stderr, "No holder of that name is waiting (Windows error %lu).\n", ::GetLastError());
        return 2;
    }
    ::CloseHandle(released);
    return 0;
}

}  // namespace

// wmain: the paths arrive as Windows has them, whatever the code page.
int wmain(int count, wchar_t** arguments) {
    if (count >= 4 && std::wstring(arguments[1]) == L"hold") return Hold(arguments[2], count - 3, arguments + 3);
    if (count == 3 && std::wstring(arguments[1]) == L"release") return Release(arguments[2]);
    std::fprintf(stderr, "Usage: installed_modules_holder hold NAME DLL... | release NAME\n");
    return 1;
}
