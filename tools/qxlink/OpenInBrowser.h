// Hands an address to the user's web browser: xdg-open on Linux, the shell on Windows. Returns
// once the browser has been asked; the browser itself goes on running on its own.
#ifndef QXLINK_OPEN_IN_BROWSER_H
#define QXLINK_OPEN_IN_BROWSER_H

#include <string>

namespace qxlink {

// False with a sentence's reason in `error` (without the final full stop) when no browser could be asked.
bool OpenInBrowser(const std::string& url, std::string& error);

}  // namespace qxlink

#endif
