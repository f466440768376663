// The system's sentence for a Win32 error code, without its trailing full stop and line end,
// so it can end a sentence of the plugin's own.
#ifndef QX_NETSCAPE_SYSTEM_MESSAGE_WIN32_H
#define QX_NETSCAPE_SYSTEM_MESSAGE_WIN32_H

#include <windows.h>

#include <string>

namespace qxnetscape {

std::string SystemMessage(DWORD code);

}  // namespace qxnetscape

#endif
