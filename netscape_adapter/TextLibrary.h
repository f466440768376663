// ICU, the text library the plugin's own code calls (the device library binds its own copy
// when it is loaded). On Windows the plugin imports ICU delay-loaded, so a browser can load the
// plugin with nothing beside it; the first call into ICU would load it by name from the
// browser's search path and, failing, end the browser. BindTextLibrary loads it by full path
// from the installation directory instead, and every path into code that uses ICU calls it
// first, so a missing ICU is a failure the scriptable peer can report. Elsewhere ICU is linked
// normally and binding does nothing. Main thread only.
#ifndef QX_NETSCAPE_TEXT_LIBRARY_H
#define QX_NETSCAPE_TEXT_LIBRARY_H

namespace qxnetscape {

// Throws LibraryNotFound or FunctionNotFound (LazyDeviceLibrary.h) when ICU cannot be bound; a
// failure leaves nothing bound, so the next call tries again. Once bound, returns at once.
void BindTextLibrary();

}  // namespace qxnetscape

#endif
