// The module's exports and the instance functions the browser calls through the plugin table.
// Everything runs on the browser's main thread.
#include <cstddef>
#include <new>

#include "BrowserFunctions.h"
#include "DeviceLibrary.h"
#include "Installation.h"
#include "LazyDeviceLibrary.h"
#include "NpApi.h"
#include "QXPlugin.h"

#ifdef _WIN32
// The exports are named in npqxplugin.def.
#define QX_PLUGIN_EXPORT extern "C"
#else
// Default visibility keeps the exports findable even when the module is built with hidden symbols.
#define QX_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

const char* const kMimeDescription = "application/x-vantrelqx::Vantrel GPS Link";
const char* const kPluginName = "Vantrel GPS Link";
const char* const kPluginDescription = "Vantrel GPS Link";
const int32_t kAcceptAnyAmount = 0x0FFFFFFF;

// Reads through the handle, so callers check instance for null first. The result is null once
// NPP_Destroy has cleared pdata.
QXPlugin* PluginOf(NPP instance) { return static_cast<QXPlugin*>(instance->pdata); }

// On success pdata owns the plugin until NPP_Destroy; when allocation fails pdata is left as it
// was.
NPError NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    QXPlugin* plugin = new (std::nothrow) QXPlugin(instance);
    if (!plugin) return NPERR_OUT_OF_MEMORY_ERROR;
    instance->pdata = plugin;
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData**) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    QXPlugin* plugin = PluginOf(instance);
    if (!plugin) return NPERR_NO_ERROR;
    // The window is detached while the plugin is still whole. Clearing pdata afterwards makes a
    // repeated destroy succeed without a second delete, and makes later calls on the handle see no
    // plugin.
    plugin->DetachWindow();
    delete plugin;
    instance->pdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow* window) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    QXPlugin* plugin = PluginOf(instance);
    if (!plugin || !window) return NPERR_GENERIC_ERROR;
    // Attaching waits for the first call that brings a native handle and is skipped while the
    // plugin has a window. SetWindow runs either way, so it also sees records whose handle is
    // null.
    if (!plugin->HasWindow() && window->window) plugin->AttachWindow(window);
    return plugin->SetWindow(window);
}

// The browser calls through C frames of its own, which on 32-bit Windows an exception cannot
// unwind through; what could fail in here is caught here.
NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    QXPlugin* plugin = PluginOf(instance);
    if (!plugin) return NPERR_GENERIC_ERROR;
    try {
        return plugin->GetValue(variable, value);
    } catch (const std::bad_alloc&) {
        return NPERR_OUT_OF_MEMORY_ERROR;
    } catch (...) {
        return NPERR_GENERIC_ERROR;
    }
}

// The variable and value are ignored: the answer depends only on whether the instance still has
// its plugin.
NPError NPP_SetValue(NPP instance, NPNVariable, void*) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    if (!PluginOf(instance)) return NPERR_GENERIC_ERROR;
    return NPERR_NO_ERROR;
}

NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, uint16_t*) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    if (!PluginOf(instance)) return NPERR_GENERIC_ERROR;
    return NPERR_NO_ERROR;
}

NPError NPP_DestroyStream(NPP instance, NPStream*, NPReason) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    if (!PluginOf(instance)) return NPERR_GENERIC_ERROR;
    return NPERR_NO_ERROR;
}

// Streams are accepted and dropped, with or without an instance, so the browser never stalls.
int32_t NPP_WriteReady(NPP, NPStream*) { return kAcceptAnyAmount; }

// Returning len reports the whole chunk as consumed, so the browser has nothing to offer again.
int32_t NPP_Write(NPP, NPStream*, int32_t, int32_t len, void*) { return len; }

void NPP_StreamAsFile(NPP, NPStream*, const char*) {}

void NPP_Print(NPP, NPPrint*) {}

void NPP_URLNotify(NPP, const char*, NPReason, void*) {}

// Zero tells the browser that the event was not handled.
int16_t NPP_HandleEvent(NPP, void*) { return 0; }

// An older browser's shorter table has no room for the later entries.
template <class Entry>
void SetEntry(NPPluginFuncs* funcs, std::size_t offset, Entry NPPluginFuncs::*entry, Entry value) {
    // With 8-byte pointers getvalue ends at byte 112, so a table of size 112 receives it but not
    // setvalue, which ends at 120. Entries that do not fit are left untouched.
    if (offset + sizeof(Entry) <= funcs->size) funcs->*entry = value;
}

}  // namespace

// Takes the offset and the member pointer from one name so that they cannot disagree; it expects a
// variable called funcs at the place of use.
#define QX_SET_ENTRY(name, function) \
    SetEntry(funcs, offsetof(NPPluginFuncs, name), &NPPluginFuncs::name, &function)

QX_PLUGIN_EXPORT NPError QX_NP_ENTRY_CALL NP_GetEntryPoints(NPPluginFuncs* funcs) {
    if (!funcs) return NPERR_INVALID_FUNCTABLE_ERROR;
    // A table with room for no entry would leave the browser with a plugin it cannot call,
    // while being told all is well.
    if (funcs->size < offsetof(NPPluginFuncs, newp) + sizeof funcs->newp)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    funcs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    QX_SET_ENTRY(newp, NPP_New);
    QX_SET_ENTRY(destroy, NPP_Destroy);
    QX_SET_ENTRY(setwindow, NPP_SetWindow);
    QX_SET_ENTRY(newstream, NPP_NewStream);
    QX_SET_ENTRY(destroystream, NPP_DestroyStream);
    QX_SET_ENTRY(asfile, NPP_StreamAsFile);
    QX_SET_ENTRY(writeready, NPP_WriteReady);
    QX_SET_ENTRY(write, NPP_Write);
    QX_SET_ENTRY(print, NPP_Print);
    QX_SET_ENTRY(event, NPP_HandleEvent);
    QX_SET_ENTRY(urlnotify, NPP_URLNotify);
    QX_SET_ENTRY(getvalue, NPP_GetValue);
    QX_SET_ENTRY(setvalue, NPP_SetValue);
    return NPERR_NO_ERROR;
}

#undef QX_SET_ENTRY

QX_PLUGIN_EXPORT NPError QX_NP_ENTRY_CALL NP_Initialize(NPNetscapeFuncs* browser) {
    if (!browser) return NPERR_INVALID_FUNCTABLE_ERROR;
    if ((browser->version >> 8) > NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    qxnetscape::CopyBrowserFunctions(*browser);
    // The binder loads nothing until a peer first needs the device library, and refuses to
    // before an installation has been located.
    qxplugin::SetDeviceLibrary(&qxnetscape::LazyDeviceLibrary::Instance());
    return qxnetscape::LocateInstallation();
}

QX_PLUGIN_EXPORT NPError QX_NP_ENTRY_CALL NP_Shutdown() { return NPERR_NO_ERROR; }

QX_PLUGIN_EXPORT const char* NP_GetMIMEDescription() { return kMimeDescription; }

// For the two strings, value must point to a const char*; it receives the address of a constant
// that the caller must not free.
QX_PLUGIN_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value) {
    if (!value) return NPERR_GENERIC_ERROR;
    switch (variable) {
    case NPPVpluginNameString:
        *static_cast<const char**>(value) = kPluginName;
        return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = kPluginDescription;
        return NPERR_NO_ERROR;
    // The scriptable variables end up here too, as they need an instance and are passed to the
    // plugin by NPP_GetValue. The output is not written.
    default:
        return NPERR_GENERIC_ERROR;
    }
}
