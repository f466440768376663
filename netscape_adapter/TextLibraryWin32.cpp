// Binding ICU by full path from the installation directory, and the delay-load hook that hands
// the delayed imports the modules bound here. The imports are made delay-loaded by the import
// libraries the Windows build generates for the plugin (windows/CMakeLists.txt).
#include <windows.h>

#include <delayimp.h>

#include <cstring>
#include <string>

#include <unicode/uversion.h>

#include "Installation.h"
#include "LazyDeviceLibrary.h"
#include "SystemMessageWin32.h"
#include "TextLibrary.h"

// The plugin's code reads two of ICU's data symbols, the vtables that inline constructors store,
// through their import pointers. A delayed import covers functions only, so these import
// pointers are the plugin's own, set below once ICU is bound (the generated import libraries
// leave all data out, so a further one is a link error). A name starting with an underscore
// gets another one on 32-bit Windows.
#if defined(__i386__)
#define QX_IMPORT_POINTER(symbol) "__imp__" symbol
#else
#define QX_IMPORT_POINTER(symbol) "__imp_" symbol
#endif
#define QX_UNICODE_STRING_VTABLE "_ZTVN6icu_" U_ICU_VERSION_SHORT "13UnicodeStringE"
#define QX_FIELD_POSITION_VTABLE "_ZTVN6icu_" U_ICU_VERSION_SHORT "13FieldPositionE"

extern "C" {
const void* qxUnicodeStringVtable __asm__(QX_IMPORT_POINTER(QX_UNICODE_STRING_VTABLE)) = nullptr;
const void* qxFieldPositionVtable __asm__(QX_IMPORT_POINTER(QX_FIELD_POSITION_VTABLE)) = nullptr;
}

namespace qxnetscape {

namespace {

const char* const kCommonFile = "icuuc" U_ICU_VERSION_SHORT ".dll";
const char* const kInternationalFile = "icuin" U_ICU_VERSION_SHORT ".dll";

// Never freed once bound: strings made with them live on in peers and the device library.
HMODULE common = nullptr;
HMODULE international = nullptr;

// The altered search order finds what ICU's own DLLs import (its data DLL) beside them, for
// this load only.
HMODULE Load(const std::string& directory, const char* file) {
    const std::string path = directory + "\\" + file;
    HMODULE handle = ::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle == nullptr) throw LibraryNotFound(path, SystemMessage(::GetLastError()));
    return handle;
}

const void* Data(HMODULE module, const char* file, const char* symbol) {
    FARPROC address = ::GetProcAddress(module, symbol);
    if (address == nullptr) throw FunctionNotFound(file, symbol);
    return reinterpret_cast<const void*>(address);
}

// Runs in the delay-load helper, a C frame: throws nothing. Before BindTextLibrary has
// succeeded it leaves the helper to its default, which can only happen through a path into
// ICU that skipped the binding.
FARPROC WINAPI HandBoundModule(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliNotePreLoadLibrary || info == nullptr) return nullptr;
    if (common != nullptr && ::_stricmp(info->szDll, kCommonFile) == 0)
        return reinterpret_cast<FARPROC>(common);
    if (international != nullptr && ::_stricmp(info->szDll, kInternationalFile) == 0)
        return reinterpret_cast<FARPROC>(international);
    return nullptr;
}

}  // namespace

void BindTextLibrary() {
    if (common != nullptr) return;
    const std::string& directory = InstallationDirectory();
    if (directory.empty())
        throw LibraryNotFound(kCommonFile, "no installation directory has been located");
    HMODULE loadedCommon = Load(directory, kCommonFile);
    HMODULE loadedInternational = nullptr;
    try {
        loadedInternational = Load(directory, kInternationalFile);
        const void* unicodeString = Data(loadedCommon, kCommonFile, QX_UNICODE_STRING_VTABLE);
        const void* fieldPosition =
            Data(loadedInternational, kInternationalFile, QX_FIELD_POSITION_VTABLE);
        qxUnicodeStringVtable = unicodeString;
        qxFieldPositionVtable = fieldPosition;
    } catch (...) {
        if (loadedInternational != nullptr) ::FreeLibrary(loadedInternational);
        ::FreeLibrary(loadedCommon);
        throw;
    }
    international = loadedInternational;
    common = loadedCommon;
}

}  // namespace qxnetscape

extern "C" {
PfnDliHook __pfnDliNotifyHook2 = qxnetscape::HandBoundModule;
}
