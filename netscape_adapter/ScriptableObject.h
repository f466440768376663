// The element's object for page script in browsers that script plugins through their script
// bridge (every current Netscape-API browser): the scriptable peer's eight methods under the
// same names, taking script values (numbers as 32-bit integers or doubles, coordinates also as
// numeric text read in script's notation whatever the user's locale, text as UTF-8) and giving
// the same results, with strings in blocks from the browser's allocator. It has no
// properties. The object holds a reference to the element's peer, so both ways of scripting
// the element share one device facade. Main thread only.
#ifndef QX_NETSCAPE_SCRIPTABLE_OBJECT_H
#define QX_NETSCAPE_SCRIPTABLE_OBJECT_H

#include "NpApi.h"

class nsVantrelQXExchange;

namespace qxnetscape {

// A new object over `peer` (which it keeps a reference to), made through the browser's
// NPN_CreateObject, with one reference for the caller; null when the browser offers no script
// bridge or cannot make the object.
NPObject* CreateScriptableObject(NPP instance, nsVantrelQXExchange* peer);

// The method names script may call, in the peer's order.
extern const char* const kScriptableMethodNames[8];

}  // namespace qxnetscape

#endif
