// Where the plugin was installed: the directory named by the machine registry value
// HKEY_LOCAL_MACHINE "SOFTWARE\Vantrel\QXWeb" "InstPath", from which the device library is
// loaded on first use. Main thread only.
#ifndef QX_NETSCAPE_INSTALLATION_H
#define QX_NETSCAPE_INSTALLATION_H

#include <string>

#include "NpApi.h"

namespace qxnetscape {

// NPERR_NO_ERROR when the value names an existing directory (its first 260 bytes), which then
// becomes the device library's directory; NPERR_GENERIC_ERROR for a missing key or value, a
// value that is no string, an empty value or one that names no directory. A failure leaves the
// directory set by an earlier success in place.
NPError LocateInstallation();

// The directory found by the last successful LocateInstallation; empty before that.
const std::string& InstallationDirectory();

}  // namespace qxnetscape

#endif
