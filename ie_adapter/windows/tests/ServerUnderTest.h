// The COM server the drivers exercise: the module named by the environment variable
// QX_IE_MODULE (a Windows path, such as an installed copy), otherwise QXPluginForIE.dll beside
// the test program; and regsvr32, run as an installer or a user would run it.
#ifndef QX_IE_WINDOWS_TESTS_SERVER_UNDER_TEST_H
#define QX_IE_WINDOWS_TESTS_SERVER_UNDER_TEST_H

#include <windows.h>

#include <string>

namespace driver {

inline std::wstring ModuleUnderTest() {
    wchar_t buffer[MAX_PATH];
    DWORD length = ::GetEnvironmentVariableW(L"QX_IE_MODULE", buffer, MAX_PATH);
    if (length > 0 && length < MAX_PATH) return std::wstring(buffer, length);
    length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::wstring path(buffer, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"QXPluginForIE.dll";
}

// Whether the module is an installed copy, which its installer registered and will unregister.
inline bool IsInstalledCopy() { return ::GetEnvironmentVariableW(L"QX_IE_MODULE", nullptr, 0) > 0; }

// regsvr32's exit code (0 for success), or ~0u when it could not be started.
inline DWORD RunRegsvr32(const std::wstring& module, bool unregister) {
    std::wstring command = L"regsvr32.exe /s ";
    if (unregister) command += L"/u ";
    command += L"\"" + module + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        return ~0u;
    }
    ::WaitForSingleObject(process.hProcess, 60000);
    DWORD code = ~0u;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return code;
}

}  // namespace driver

#endif
