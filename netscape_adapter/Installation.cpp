#include "Installation.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "registry/Registry.h"

namespace qxnetscape {

namespace {

const char* const kInstallationKey = "SOFTWARE\\Vantrel\\QXWeb";
const char* const kInstallationValue = "InstPath";
// The value is read into a buffer of this size and then cut, so a longer path never reaches
// the file system.
const std::size_t kValueBufferSize = 32769;
const std::size_t kMaxPathBytes = 260;

std::string installationDirectory;

bool IsDirectory(const char* path) {
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

NPError LocateInstallation() {
    std::optional<std::string> value;
    try {
        qxreg::Store store(qxreg::Store::Mode::Read);
        if (!store.KeyExists(qxreg::Root::LocalMachine, kInstallationKey))
            return NPERR_GENERIC_ERROR;
        value = store.QueryString(qxreg::Root::LocalMachine, kInstallationKey, kInstallationValue);
    } catch (const qxreg::RegistryError&) {
        return NPERR_GENERIC_ERROR;
    }
    if (!value) return NPERR_GENERIC_ERROR;

    std::vector<char> buffer(kValueBufferSize, '\0');
    std::memcpy(buffer.data(), value->data(), std::min(value->size(), kValueBufferSize - 1));
    buffer[kMaxPathBytes] = '\0';
    const char* path = buffer.data();
    if (*path == '\0') return NPERR_GENERIC_ERROR;
    // A relative path would be taken from the browser's working folder, which is nobody's
    // installation.
    if (*path != '/') return NPERR_GENERIC_ERROR;
    if (!IsDirectory(path)) return NPERR_GENERIC_ERROR;

    installationDirectory = path;
    return NPERR_NO_ERROR;
}

const std::string& InstallationDirectory() { return installationDirectory; }

}  // namespace qxnetscape
