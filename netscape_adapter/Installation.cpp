#include "Installation.h"

#include <vector>

#include "InstallationPlatform.h"
#include "RegistryKey.h"

namespace qxnetscape {

namespace {

const char* const kInstallationKey = "SOFTWARE\\Vantrel\\QXWeb";
const char* const kInstallationValue = "InstPath";
// The value is read into a buffer of this size and then cut, so a longer path never reaches
// the file system.
const std::size_t kValueBufferSize = 32769;
const std::size_t kMaxPathBytes = 260;

std::string installationDirectory;

}  // namespace

NPError LocateInstallation() {
    std::vector<char> buffer(kValueBufferSize, '\0');
    {
        qxregistry::RegistryKey key;
        if (key.Open(qxregistry::Root::LocalMachine, kInstallationKey, qxregistry::kKeyRead) !=
            qxregistry::kSuccess) {
            return NPERR_GENERIC_ERROR;
        }
        // One byte short of the buffer, so that the text always ends in a zero.
        uint32_t size = static_cast<uint32_t>(kValueBufferSize - 1);
        if (key.QueryValue(kInstallationValue, buffer.data(), &size) != qxregistry::kSuccess) {
            return NPERR_GENERIC_ERROR;
        }
    }
    buffer[kMaxPathBytes] = '\0';
    const char* path = buffer.data();
    if (*path == '\0') return NPERR_GENERIC_ERROR;
    // A relative path would be taken from the browser's working folder, which is nobody's
    // installation.
    if (!IsAbsolutePath(path)) return NPERR_GENERIC_ERROR;
    if (!IsExistingDirectory(path)) return NPERR_GENERIC_ERROR;

    installationDirectory = path;
    return NPERR_NO_ERROR;
}

const std::string& InstallationDirectory() { return installationDirectory; }

}  // namespace qxnetscape
