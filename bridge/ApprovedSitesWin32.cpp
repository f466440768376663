// The Windows half of the approved-sites file: the path in the roaming application data folder,
// the checks of the owner and access list of the file and of its folder, and the atomic rewrite.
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


// Nanoseconds since 1601, the file times' own count.
int64_t Nanoseconds(LARGE_INTEGER time) { return static_cast<int64_t>(time.QuadPart) * 100; }

std::string RefusedFolderSentence(const std::string& start, const std::wstring& folder, const std::string& who) {
    return start + " is in the folder " + Utf8(folder) + ", which other users can change (" + who +
           "), so no site is allowed until only you, the system and the administrators can change that folder.";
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

void SitesFile::Refuse(std::string problem) {
    state_ = State::Refused;
    problem_ = std::move(problem);
}

// Whoever may add to or delete in the file's folder can put a list of their choosing in its
// place, or the old one back after `qxlink sites revoke`; so the folder is opened first, in a
// way that keeps it from being renamed or deleted while it is open, and its access list is read
// from that handle, then the file's from the file's own handle.
SitesFile::SitesFile(const std::string& path) : path_(path) {
    const std::string sentenceStart = "The approved-sites file " + path_;
    const std::wstring file = Wide(path_);
    const std::wstring folder = FolderOf(file);
    UniqueHandle folderHandle(::CreateFileW(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                            nullptr));
    if (folderHandle.get() == INVALID_HANDLE_VALUE) {
        folderHandle.release();
        DWORD code = ::GetLastError();
        // The folder is made by the first `qxlink sites allow`.
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            Refuse(sentenceStart + " could not be read: the folder " + Utf8(folder) + " could not be opened: " +
                   SystemText(code) + ".");
        return;
    }
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD code = ::GetSecurityInfo(folderHandle.get(), SE_FILE_OBJECT, wanted, nullptr, nullptr, nullptr, nullptr,
                                   &descriptor);
    LocalMemory folderDescriptor(descriptor);
    std::string who = code == ERROR_SUCCESS ? WhoElseMayChange(descriptor) : "its access list cannot be read";
    if (!who.empty()) {
        Refuse(RefusedFolderSentence(sentenceStart, folder, who));
        return;
    }

    // A link would make the checks below about the link instead of the file it leads to.
    HANDLE opened = ::CreateFileW(file.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            Refuse(sentenceStart + " could not be read: " + SystemText(code) + ".");
        return;
    }
    handle_ = reinterpret_cast<intptr_t>(opened);
    BY_HANDLE_FILE_INFORMATION information;
    FILE_BASIC_INFO times;
    descriptor = nullptr;
    code = ::GetSecurityInfo(opened, SE_FILE_OBJECT, wanted, nullptr, nullptr, nullptr, nullptr, &descriptor);
    LocalMemory fileDescriptor(descriptor);
    if (!::GetFileInformationByHandle(opened, &information) ||
        !::GetFileInformationByHandleEx(opened, FileBasicInfo, &times, sizeof times)) {
        Refuse(sentenceStart + " could not be read: " + SystemText(::GetLastError()) + ".");
    } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        Refuse(sentenceStart + " is a link, so no site is allowed until it is a file of yours.");
    } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        Refuse(sentenceStart + " is a folder, so no site is allowed until it is a file of yours.");
    } else if (!(who = code == ERROR_SUCCESS ? WhoElseMayChange(descriptor) : "its access list cannot be read").empty()) {
        Refuse(sentenceStart + " can be changed by other users (" + who +
               "), so no site is allowed until only you, the system and the administrators can change it.");
    } else {
        state_ = State::Open;
        stamp_.device = information.dwVolumeSerialNumber;
        stamp_.file = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
        stamp_.size = (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
        stamp_.modified = Nanoseconds(times.LastWriteTime);
        // Changes with the attributes and the access list too.
        stamp_.changed = Nanoseconds(times.ChangeTime);
        FILETIME now;
        ::GetSystemTimeAsFileTime(&now);
        LARGE_INTEGER observed;
        observed.LowPart = now.dwLowDateTime;
        observed.HighPart = static_cast<LONG>(now.dwHighDateTime);
        stamp_.observed = Nanoseconds(observed);
    }
}

SitesFile::~SitesFile() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool SitesFile::Read(size_t limit, std::string& text) {
    text.clear();
    if (state_ != State::Open) return false;
    char buffer[4096];
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, sizeof buffer, &read, nullptr)) return false;
        if (read == 0) return true;
        text.append(buffer, read);
        if (text.size() > limit) return false;
    }
}

bool WriteSitesFile(const std::string& path, const std::string& text, std::string& error) {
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
