// The browser plugin API as the plugin sees it: the instance handle, the window record, the two
// function tables and the codes the plugin answers with. Our own declarations, written from what
// the plugin relies on; the browser (a real one or a test driver) lays its tables out the same way.
#ifndef QX_NETSCAPE_NP_API_H
#define QX_NETSCAPE_NP_API_H

#include <cstdint>

#include "NpRuntime.h"

// The module's exports (NP_GetEntryPoints, NP_Initialize, NP_Shutdown) use the system's
// calling convention on Windows, which on x86 is __stdcall; everything else is the C default.
#ifdef _WIN32
#define QX_NP_ENTRY_CALL __stdcall
#else
#define QX_NP_ENTRY_CALL
#endif

extern "C" {

typedef int16_t NPError;
typedef int16_t NPReason;
typedef uint8_t NPBool;
typedef char* NPMIMEType;

enum : NPError {
    NPERR_NO_ERROR = 0,
    NPERR_GENERIC_ERROR = 1,
    NPERR_INVALID_INSTANCE_ERROR = 2,
    NPERR_INVALID_FUNCTABLE_ERROR = 3,
    NPERR_MODULE_LOAD_FAILED_ERROR = 4,
    NPERR_OUT_OF_MEMORY_ERROR = 5,
    NPERR_INCOMPATIBLE_VERSION_ERROR = 8
};

// API version the plugin implements: major in the high byte of a table's version field.
enum : uint16_t { NP_VERSION_MAJOR = 0, NP_VERSION_MINOR = 19 };

// One embedded element. pdata belongs to the plugin, ndata to the browser.
struct NPP_t {
    void* pdata;
    void* ndata;
};
typedef NPP_t* NPP;

struct NPRect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
};

enum NPWindowType { NPWindowTypeWindow = 1, NPWindowTypeDrawable = 2 };

struct NPWindow {
    void* window;  // the native window handle; may be null
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    NPRect clipRect;
#ifndef _WIN32
    void* ws_info;  // the X display's details; Windows has no such field
#endif
    NPWindowType type;
};

struct NPStream {
    void* pdata;
    void* ndata;
    const char* url;
    uint32_t end;
    uint32_t lastmodified;
    void* notifyData;
    const char* headers;
};

struct NPSavedData {
    int32_t len;
    void* buf;
};

struct NPPrint;  // never looked into

// What the browser asks of a plugin instance (NPP_GetValue) or of the module (NP_GetValue).
enum NPPVariable {
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginScriptableInstance = 10,
    NPPVpluginScriptableIID = 11,
    NPPVpluginScriptableNPObject = 15
};

// What a plugin may tell the browser (NPP_SetValue); the plugin sets nothing.
enum NPNVariable { NPNVnone = 0 };

// The plugin's table, filled by NP_GetEntryPoints.
typedef NPError (*NPP_NewProcPtr)(NPMIMEType type, NPP instance, uint16_t mode, int16_t argc,
                                  char* argn[], char* argv[], NPSavedData* saved);
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream,
                                        NPBool seekable, uint16_t* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len,
                                    void* buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason,
                                     void* notifyData);
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);

struct NPPluginFuncs {
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    void* javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
};

// The browser's table, handed to NP_Initialize. The plugin calls memalloc, memfree and the
// script-bridge entries typed here; the others are kept with the signature-free type that is
// all the plugin needs of them.
typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void* ptr);
typedef void (*NPN_AnyProcPtr)();
typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);

struct NPNetscapeFuncs {
    uint16_t size;
    uint16_t version;
    NPN_AnyProcPtr geturl;
    NPN_AnyProcPtr posturl;
    NPN_AnyProcPtr requestread;
    NPN_AnyProcPtr newstream;
    NPN_AnyProcPtr write;
    NPN_AnyProcPtr destroystream;
    NPN_AnyProcPtr status;
    NPN_AnyProcPtr uagent;
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_AnyProcPtr memflush;
    NPN_AnyProcPtr reloadplugins;
    NPN_AnyProcPtr getJavaEnv;
    NPN_AnyProcPtr getJavaPeer;
    NPN_AnyProcPtr geturlnotify;
    NPN_AnyProcPtr posturlnotify;
    NPN_AnyProcPtr getvalue;
    NPN_AnyProcPtr setvalue;
    NPN_AnyProcPtr invalidaterect;
    NPN_AnyProcPtr invalidateregion;
    NPN_AnyProcPtr forceredraw;
    NPN_AnyProcPtr getstringidentifier;
    NPN_AnyProcPtr getstringidentifiers;
    NPN_AnyProcPtr getintidentifier;
    NPN_AnyProcPtr identifierisstring;
    NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
    NPN_AnyProcPtr intfromidentifier;
    NPN_CreateObjectProcPtr createobject;
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
};

// The module's exports, as a browser looks them up.
typedef NPError (QX_NP_ENTRY_CALL* NP_GetEntryPointsFunc)(NPPluginFuncs* funcs);
typedef NPError (QX_NP_ENTRY_CALL* NP_InitializeFunc)(NPNetscapeFuncs* browser);
typedef NPError (QX_NP_ENTRY_CALL* NP_ShutdownFunc)();
typedef const char* (*NP_GetMIMEDescriptionFunc)();
typedef NPError (*NP_GetValueFunc)(void* future, NPPVariable variable, void* value);

}  // extern "C"

#endif
