// The plugin's three Windows exports as a browser declares them, not as the plugin does: with
// the system's calling convention (__stdcall on x86). A plugin that declared them otherwise
// would read its arguments from the wrong places here, as it would in a browser.
#ifndef QX_NETSCAPE_WINDOWS_TESTS_BROWSER_EXPORTS_H
#define QX_NETSCAPE_WINDOWS_TESTS_BROWSER_EXPORTS_H

#include <windows.h>

#include "NpApi.h"

namespace driver {

typedef NPError(WINAPI* BrowserGetEntryPoints)(NPPluginFuncs* funcs);
typedef NPError(WINAPI* BrowserInitialize)(NPNetscapeFuncs* browser);
typedef NPError(WINAPI* BrowserShutdown)();

}  // namespace driver

#endif
