#include "ProcessIntegrity.h"

#include <vector>

#include <windows.h>

namespace qxie {

// The integrity level is the last sub-authority of the token's mandatory label; below medium
// is low (or untrusted).
bool RunsAtLowIntegrity() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    bool low = false;
    if (size >= sizeof(TOKEN_MANDATORY_LABEL) &&
        ::GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) {
        PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
        const UCHAR count = *::GetSidSubAuthorityCount(sid);
        if (count > 0) low = *::GetSidSubAuthority(sid, count - 1) < SECURITY_MANDATORY_MEDIUM_RID;
    }
    ::CloseHandle(token);
    return low;
}

}  // namespace qxie
