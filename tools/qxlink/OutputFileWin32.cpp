// The Windows half of OutputFile. The temporary file is made with CREATE_NEW, which refuses any
// name that exists (a planted link among them), and is held open, shared with no one, until it
// is renamed by its handle over the target: while open, no other process can move, replace or
// even read it, so no folder check is needed for what the sticky bit guards on POSIX.
#include "OutputFile.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qxlink {
namespace {

// The sentences POSIX gives for the common failures, so that a missing folder reads the same on
// every platform; the system's own text for the rest.
std::string ReasonOf(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return std::strerror(EACCES);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return std::strerror(ENOSPC);
    default: {
        std::string text = std::system_category().message(static_cast<int>(code));
        while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\r' || text.back() == '\n'))
            text.pop_back();
        return text.empty() ? "Windows error " + std::to_string(code) : text;
    }
    }
}

bool Running(unsigned long processId) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(processId));
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, someone else's
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

std::filesystem::path FolderOf(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    return folder.empty() ? std::filesystem::path(L".") : folder;
}

// A run killed during its download leaves its temporary file empty (the text is written only at
// the end); those of processes that have ended are taken away.
void RemoveLeftovers(const std::filesystem::path& folder, const std::string& targetName) {
    const std::wstring pattern = (folder / std::filesystem::u8path(targetName + ".*.part")).wstring();
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        unsigned long processId = 0;
        const std::string name = std::filesystem::path(found.cFileName).u8string();
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
            found.nFileSizeHigh == 0 && found.nFileSizeLow == 0 &&
            OutputFile::IsTemporaryName(name, targetName, processId) && !Running(processId))
            ::DeleteFileW((folder / found.cFileName).wstring().c_str());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

}  // namespace

bool OutputFile::CreateTemporary(std::string& reason) {
    const std::filesystem::path target = std::filesystem::u8path(target_);
    const std::filesystem::path folder = FolderOf(target);
    const std::string name = target.filename().u8string();
    RemoveLeftovers(folder, name);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temporary = TemporaryName(name, ::GetCurrentProcessId());
        HANDLE file = ::CreateFileW((folder / std::filesystem::u8path(temporary)).wstring().c_str(),
                                    GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            handle_ = reinterpret_cast<intptr_t>(file);
            temporary_ = temporary;
            return true;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            reason = ReasonOf(error);
            return false;
        }
    }
    reason = ReasonOf(ERROR_FILE_EXISTS);
    return false;
}

bool OutputFile::WriteAndReplace(const std::string& content, std::string& reason) {
    HANDLE file = reinterpret_cast<HANDLE>(handle_);
    for (size_t written = 0; written < content.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - written, 1u << 20));
        DWORD n = 0;
        if (!::WriteFile(file, content.data() + written, chunk, &n, nullptr)) {
            reason = ReasonOf(::GetLastError());
            return false;
        }
        written += n;
    }
    if (!::FlushFileBuffers(file)) {
        reason = ReasonOf(::GetLastError());
        return false;
    }
    std::error_code ignored;
    const std::wstring to = std::filesystem::absolute(std::filesystem::u8path(target_), ignored).wstring();
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + (to.size() + 1) * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, to.c_str(), (to.size() + 1) * sizeof(wchar_t));
    if (!::SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))) {
        reason = ReasonOf(::GetLastError());
        return false;
    }
    ::CloseHandle(file);
    handle_ = -1;
    temporary_.clear();
    return true;
}

void OutputFile::Discard() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    if (!temporary_.empty()) {
        const std::filesystem::path target = std::filesystem::u8path(target_);
        ::DeleteFileW((FolderOf(target) / std::filesystem::u8path(temporary_)).wstring().c_str());
    }
    temporary_.clear();
}

}  // namespace qxlink
