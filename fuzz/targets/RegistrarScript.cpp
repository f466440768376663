// Any byte string as a registrar script, run for registration and for unregistration against a
// registry that already holds some keys. Whatever the script, the registry stays one that the
// registry file reader reads back unchanged, and a registration that succeeded once changes
// nothing when it is run again.
//
// The first byte chooses the mode; the rest is the script.
#include <string>
#include <string_view>

#include "FuzzTarget.h"
#include "ScratchDirectory.h"
#include "com/Registrar.h"
#include "registry/Registry.h"

namespace {

const char* const kInitialRegistry =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_CLASSES_ROOT\\CLSID\\{00000000-0000-0000-0000-000000000001}]\r\n"
    "@=\"Existing server\"\r\n"
    "\r\n"
    "[HKEY_CLASSES_ROOT\\CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32]\r\n"
    "@=\"/usr/lib/existing.so\"\r\n"
    "\"ThreadingModel\"=\"Apartment\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel]\r\n"
    "\"Installed\"=dword:00000001\r\n";

}  // namespace

QX_FUZZ_TARGET(registrar_script) {
    if (size == 0) return;
    const RegistrarMode mode = (data[0] & 1) ? RegistrarMode::Unregister : RegistrarMode::Register;
    const std::string_view script(reinterpret_cast<const char*>(data + 1), size - 1);
    const RegistrarReplacements replacements = {{"MODULE", "/opt/vantrel/lib/QX'Plugin.so"},
                                                {"APPID", "{8E0F2D41-5A3B-4C6D-9E7F-0A1B2C3D4E5F}"}};

    const qxfuzz::ScratchDirectory& scratch = qxfuzz::ScratchDirectory::Instance();
    const std::string path = scratch.File("registrar.reg");
    qxfuzz::WriteWholeFile(path, kInitialRegistry, std::char_traits<char>::length(kInitialRegistry));

    std::string afterOnce;
    {
        qxreg::Store store(qxreg::Store::Mode::Write, path);
        HRESULT hr = RunRegistrarScript(script, mode, replacements, store);
        if (FAILED(hr)) return;
        afterOnce = store.Serialize();
        store.Commit();
    }
    try {
        qxreg::Store reread(qxreg::Store::Mode::Read, path);
        QX_FUZZ_CHECK(reread.Serialize() == afterOnce,
                      "The registry a script left behind reads back differently.");
    } catch (const qxreg::RegistryError&) {
        QX_FUZZ_CHECK(false, "A script left a registry behind that cannot be read back.");
    }
    if (mode == RegistrarMode::Register) {
        qxreg::Store store(qxreg::Store::Mode::Write, path);
        HRESULT hr = RunRegistrarScript(script, mode, replacements, store);
        QX_FUZZ_CHECK(SUCCEEDED(hr), "A registration that succeeded once failed the second time.");
        QX_FUZZ_CHECK(store.Serialize() == afterOnce,
                      "Running a registration a second time changed the registry.");
    }
}
