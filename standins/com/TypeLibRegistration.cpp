// The registration of type libraries: HKCR\TypeLib and the Interface keys of their dispatch
// interfaces, written, read back to load a library, and removed.
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "com/TypeLib.h"
#include "com/TypeLibDetail.h"
#include "registry/Registry.h"

using comstandin_detail::Lower;

namespace {

// The version part is hexadecimal without padding: major 1 and minor 10 give 1.a below the
// library's GUID. Loading, registering and unregistering build the path here, so a change of
// format would orphan libraries already registered.
std::string VersionKey(REFGUID libid, WORD major, WORD minor) {
    char version[16];
    std::snprintf(version, sizeof version, "%x.%x", major, minor);
    return "TypeLib\\" + GuidToString(libid) + "\\" + version;
}

// Hexadecimal with no prefix or padding, so locale 1033 becomes 409 and locale 0 becomes 0.
std::string LcidKey(LCID lcid) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(lcid));
    return buf;
}

const char* SyskindName(SYSKIND kind) {
    switch (kind) {
        case SYS_WIN16: return "win16";
        case SYS_WIN32: return "win32";
        case SYS_MAC: return "mac";
        case SYS_WIN64: return "win64";
    }
    // Reached by a value outside the enumeration, which is treated as win32.
    return "win32";
}

}  // namespace

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib) {
    if (lib == nullptr) return E_POINTER;
    *lib = nullptr;
    std::optional<std::string> path;
    try {
        qxreg::Store store(qxreg::Store::Mode::Read);
        std::string version = VersionKey(libid, major, minor);
        path = store.QueryString(qxreg::Root::ClassesRoot, version + "\\" + LcidKey(lcid) + "\\win32", "");
        // A library not registered for the requested locale is looked up under locale 0. Both
        // lookups read the win32 entry, which is the one RegisterTypeLib writes.
        if (!path) path = store.QueryString(qxreg::Root::ClassesRoot, version + "\\0\\win32", "");
    } catch (const std::exception&) {
        return TYPE_E_REGISTRYACCESS;
    }
    if (!path) return TYPE_E_LIBNOTREGISTERED;
    // The store is gone by now, since it lived inside the try block; the path was copied out of
    // it.
    return LoadTypeLib(*path, lib);
}

HRESULT RegisterTypeLib(ITypeLib* lib, const std::string& fullPath, const std::string& helpDir) {
    if (lib == nullptr) return E_INVALIDARG;
    const TypeLibLibrary* description = comstandin_detail::DescriptionOf(lib);
    if (description == nullptr) return E_INVALIDARG;
    const TypeLibLibrary& d = *description;
    try {
        using qxreg::Root;
        // The writer's lock is held from here until the store goes out of scope. The calls below
        // change only memory, so an exception before Commit leaves the registry file as it was.
        qxreg::Store store(qxreg::Store::Mode::Write);
        std::string version = VersionKey(d.libid, d.majorVersion, d.minorVersion);
        store.SetString(Root::ClassesRoot, version, "", d.helpString.empty() ? d.name : d.helpString);
        store.SetString(Root::ClassesRoot, version + "\\FLAGS", "", "0");
        store.SetString(Root::ClassesRoot, version + "\\" + LcidKey(d.lcid) + "\\win32", "", fullPath);
        store.SetString(Root::ClassesRoot, version + "\\HELPDIR", "", helpDir);
        char versionText[16];
        std::snprintf(versionText, sizeof versionText, "%u.%u", d.majorVersion, d.minorVersion);
        for (const TypeLibInterface& i : d.interfaces) {
            // The keys below name the automation marshaler as proxy, so an interface that is
            // neither dual nor oleautomation gets none of them.
            if (!i.dual && !i.oleautomation) continue;
            std::string key = "Interface\\" + GuidToString(i.iid);
            store.SetString(Root::ClassesRoot, key, "", i.name);
            store.SetString(Root::ClassesRoot, key + "\\ProxyStubClsid", "",
                            GuidToString(CLSID_AutomationMarshaler));
            store.SetString(Root::ClassesRoot, key + "\\ProxyStubClsid32", "",
                            GuidToString(CLSID_AutomationMarshaler));
            // UnRegisterTypeLib finds the interfaces of a library through this default value.
            store.SetString(Root::ClassesRoot, key + "\\TypeLib", "", GuidToString(d.libid));
            store.SetString(Root::ClassesRoot, key + "\\TypeLib", "Version", versionText);
        }
        store.Commit();
    } catch (const std::exception&) {
        return TYPE_E_REGISTRYACCESS;
    }
    return S_OK;
}

HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
    try {
        using qxreg::Root;
        qxreg::Store store(qxreg::Store::Mode::Write);
        const std::string libKey = "TypeLib\\" + GuidToString(libid);
        const std::string version = VersionKey(libid, major, minor);
        const std::string lcidKey = version + "\\" + LcidKey(lcid);
        // A missing entry is reported as an error before anything has been changed, and nothing is
        // committed.
        if (!store.KeyExists(Root::ClassesRoot, lcidKey + "\\" + SyskindName(syskind))) {
            return TYPE_E_REGISTRYACCESS;
        }
        store.DeleteTree(Root::ClassesRoot, lcidKey + "\\" + SyskindName(syskind));
        // The locale key stays while another platform is registered under it, and then counts as a
        // remaining locale in the loop below.
        store.DeleteKeyIfEmpty(Root::ClassesRoot, lcidKey);
        // The version goes when no other locale is registered under it.
        bool otherLocales = false;
        for (const std::string& sub : store.SubkeyNames(Root::ClassesRoot, version)) {
            if (Lower(sub) != "flags" && Lower(sub) != "helpdir") otherLocales = true;
        }
        if (!otherLocales) {
            store.DeleteTree(Root::ClassesRoot, version);
            const std::string wanted = Lower(GuidToString(libid));
            // SubkeyNames returns copies of the names, so deleting keys inside the loop does not
            // disturb it.
            for (const std::string& iid : store.SubkeyNames(Root::ClassesRoot, "Interface")) {
                std::optional<std::string> owner =
                    store.QueryString(Root::ClassesRoot, "Interface\\" + iid + "\\TypeLib", "");
                if (owner && Lower(*owner) == wanted) {
                    store.DeleteTree(Root::ClassesRoot, "Interface\\" + iid);
                }
            }
        }
        // Other versions of the library are subkeys here and keep the key in place.
        store.DeleteKeyIfEmpty(Root::ClassesRoot, libKey);
        store.Commit();
    } catch (const std::exception&) {
        return TYPE_E_REGISTRYACCESS;
    }
    return S_OK;
}
