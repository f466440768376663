// The module's copy of the browser's function table, made by NP_Initialize. Main thread only.
#ifndef QX_NETSCAPE_BROWSER_FUNCTIONS_H
#define QX_NETSCAPE_BROWSER_FUNCTIONS_H

#include <cstdint>

#include "NpApi.h"

namespace qxnetscape {

// Copies size, version and the entries the plugin keeps (not the two Java entries); an entry
// that lies beyond the size the browser reports stays null.
void CopyBrowserFunctions(const NPNetscapeFuncs& browser);
const NPNetscapeFuncs& BrowserFunctions();

// A block from the browser's allocator, whose ownership passes to the browser; null when the
// browser gave no allocator or the allocator failed.
void* BrowserAlloc(uint32_t size);

}  // namespace qxnetscape

#endif
