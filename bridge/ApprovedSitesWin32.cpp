#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <string>
#include <vector>

#include "ApprovedSites.h"
#include "ApprovedSitesWin32.h"

namespace qxbridge {
namespace {

const wchar_t kFolderBelowAppData[] = L"\\Vantrel\\GPS Link";
const wchar_t kFileName[] = L"\\approved-sites.txt";

// What lets someone change a file's text or put another file in its place: writing, appending
// (for a folder: adding files and folders), deleting, deleting within a folder, and changing the
// access list or the owner, which leads to all of these.
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    int units = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], units);
    return wide;
}

std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0], bytes, nullptr, nullptr);
    return utf8;
}

// The system's sentence for an error code, without its final full stop and line break.
std::string SystemText(DWORD code) {
    wchar_t* text = nullptr;
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    LocalMemory owner(text);
    std::wstring message = length ? std::wstring(text, length) : std::wstring();
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.' ||
                                message.back() == L' '))
        message.pop_back();
    return message.empty() ? "Windows error " + std::to_string(code) : Utf8(message);
}

std::wstring FolderOf(const std::wstring& path) {
    std::wstring::size_type slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The user this process runs as.
class CurrentUser {
public:
    CurrentUser() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        UniqueHandle owner(token);
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        buffer_.resize(size);
        if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer_.data(), size, &size)) buffer_.clear();
    }
    PSID Sid() const { return buffer_.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(buffer_.data())->User.Sid; }

    // The user, the system and the administrators: those who can change the user's files anyway.
    bool Trusts(PSID sid) const {
        return (Sid() && ::EqualSid(sid, Sid())) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
               ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
    }

    // "DOMAIN\name", or the SID's text when the account has no name.
    static std::string Name(PSID sid) {
        wchar_t name[256], domain[256];
        DWORD nameLength = 256, domainLength = 256;
        SID_NAME_USE use;
        if (::LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use))
            return Utf8(domainLength ? std::wstring(domain) + L"\\" + name : std::wstring(name));
        wchar_t* text = nullptr;
        if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
        LocalMemory owner(text);
        return Utf8(text);
    }

    // A security descriptor that lets only those trusted change or read the object, inherited by
    // what a folder holds when `folder`.
    LocalMemory PrivateDescriptor(bool folder) const {
        wchar_t* user = nullptr;
        if (!Sid() || !::ConvertSidToStringSidW(Sid(), &user)) return LocalMemory();
        LocalMemory userOwner(user);
        const std::wstring inherit = folder ? L"OICI" : L"";
        const std::wstring sddl = L"D:P(A;" + inherit + L";FA;;;" + user + L")(A;" + inherit + L";FA;;;SY)(A;" +
                                  inherit + L";FA;;;BA)";
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
            return LocalMemory();
        return LocalMemory(descriptor);
    }

private:
    std::vector<BYTE> buffer_;
};

std::string UntrustedSentence(const std::string& path, const std::string& what, const std::string& who) {
    return "The approved-sites file " + path + " can be changed by other users (" + what + ": " + who +
           "), so no site is allowed until only you, the system and the administrators can change it and its folder.";
}

bool MakeFolder(const std::wstring& folder, const CurrentUser& user, std::string& error) {
    if (folder.empty() || ::GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    if (!MakeFolder(FolderOf(folder), user, error)) return false;
    LocalMemory descriptor = user.PrivateDescriptor(true);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    if (!descriptor || (!::CreateDirectoryW(folder.c_str(), &attributes) && ::GetLastError() != ERROR_ALREADY_EXISTS)) {
        error = "The folder " + Utf8(folder) + " could not be created: " + SystemText(::GetLastError()) + ".";
        return false;
    }
    return true;
}

}  // namespace

std::string WhoElseMayChange(const void* securityDescriptor) {
    PSECURITY_DESCRIPTOR descriptor = const_cast<void*>(securityDescriptor);
    const CurrentUser user;
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
        !::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted))
        return "its access list cannot be read";
    if (owner && !user.Trusts(owner)) return CurrentUser::Name(owner) + " owns it";
    // No access list at all lets everyone do everything.
    if (!present || !dacl) return "everyone may change it";
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(dacl, index, &entry)) return "its access list cannot be read";
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
        // An entry only for what a folder will hold says nothing of the folder itself. A denial
        // is not counted on: the order of entries decides whether it comes first.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
        const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & kChangingRights) != 0 && !user.Trusts(sid)) return CurrentUser::Name(sid) + " may change it";
    }
    return std::string();
}

std::string ApprovedSitesPath() {
    wchar_t* roaming = nullptr;
    if (::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming) != S_OK) {
        ::CoTaskMemFree(roaming);
        return "";
    }
    std::wstring path = std::wstring(roaming) + kFolderBelowAppData + kFileName;
    ::CoTaskMemFree(roaming);
    return Utf8(path);
}

SiteList LoadApprovedSites(const std::string& path) {
    SiteList list;
    if (path.empty()) return list;
    const std::wstring file = Wide(path);
    // A link would make the check below about the link instead of the file it leads to.
    UniqueHandle handle(::CreateFileW(file.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        handle.release();
        DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            list.trusted = false;
            list.problem = "The approved-sites file " + path + " could not be read: " + SystemText(code) + ".";
        }
        return list;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(handle.get(), &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        list.trusted = false;
        list.problem = "The approved-sites file " + path + " is not a plain file, so no site is allowed.";
        return list;
    }
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD code =
        ::GetSecurityInfo(handle.get(), SE_FILE_OBJECT, wanted, nullptr, nullptr, nullptr, nullptr, &descriptor);
    LocalMemory fileDescriptor(descriptor);
    std::string who = code == ERROR_SUCCESS ? WhoElseMayChange(descriptor) : "its access list cannot be read";
    std::string what = "the file";
    if (who.empty()) {
        // Whoever may add to or delete in the folder can put another file in this one's place.
        descriptor = nullptr;
        std::wstring folder = FolderOf(file);
        code = ::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, wanted, nullptr, nullptr, nullptr, nullptr,
                                       &descriptor);
        LocalMemory folderDescriptor(descriptor);
        who = code == ERROR_SUCCESS ? WhoElseMayChange(descriptor) : "its access list cannot be read";
        what = "its folder";
    }
    if (!who.empty()) {
        list.trusted = false;
        list.problem = UntrustedSentence(path, what, who);
        return list;
    }
    std::string text;
    char buffer[4096];
    DWORD read = 0;
    BOOL ok;
    while ((ok = ::ReadFile(handle.get(), buffer, sizeof buffer, &read, nullptr)) && read > 0) text.append(buffer, read);
    if (!ok) {
        list.trusted = false;
        list.problem = "The approved-sites file " + path + " could not be read: " + SystemText(::GetLastError()) + ".";
        return list;
    }
    list.origins = ParseApprovedSites(text);
    return list;
}

bool SaveApprovedSites(const std::string& path, const std::vector<std::string>& origins, std::string& error) {
    if (path.empty()) {
        error = "There is no place for the approved-sites file: Windows names no application data folder for this user.";
        return false;
    }
    const std::wstring file = Wide(path);
    const CurrentUser user;
    if (!MakeFolder(FolderOf(file), user, error)) return false;
    const std::wstring temporary = file + L".new";
    // A file left from an interrupted save would keep its own access list: it goes first.
    ::DeleteFileW(temporary.c_str());
    LocalMemory descriptor = user.PrivateDescriptor(false);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    UniqueHandle handle(descriptor ? ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                                   FILE_ATTRIBUTE_NORMAL, nullptr)
                                   : INVALID_HANDLE_VALUE);
    if (handle.get() == INVALID_HANDLE_VALUE) {
        handle.release();
        error = "The approved-sites file " + path + " could not be written: " + SystemText(::GetLastError()) + ".";
        return false;
    }
    const std::string text = ApprovedSitesText(origins);
    DWORD written = 0;
    bool ok = ::WriteFile(handle.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && ::FlushFileBuffers(handle.get());
    DWORD code = ::GetLastError();
    handle.reset();
    if (ok && ::MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    if (ok) code = ::GetLastError();
    error = "The approved-sites file " + path + " could not be written: " + SystemText(code) + ".";
    ::DeleteFileW(temporary.c_str());
    return false;
}

}  // namespace qxbridge
