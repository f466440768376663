// The user's list of sites allowed to reach the GPS receiver through qxlinkd: one origin a line
// in $XDG_CONFIG_HOME/vantrel-qx/approved-sites (~/.config when the variable is unset), on
// Windows in %APPDATA%\Vantrel\GPS Link\approved-sites.txt (the roaming folder). The
// service looks at it for every connection, so a change takes effect without a restart;
// `qxlink sites` writes it.
//
// Two halves: ApprovedSites.cpp holds what every platform shares (the origin forms, parsing, the
// size limit and the decision to reread only a changed file); the file and its folders are
// reached through the platform half, ApprovedSitesPosix.cpp (or ApprovedSitesWin32.cpp), which
// holds ApprovedSitesPath, SitesFile and WriteSitesFile. Plain file operations, callable from
// any thread; none of them ever waits on another process.
#ifndef QX_BRIDGE_APPROVED_SITES_H
#define QX_BRIDGE_APPROVED_SITES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxbridge {

// A list this long already holds thousands of sites; a longer file is refused unread, so that
// no file makes every request read megabytes on the service's network thread.
constexpr size_t kMaxApprovedSitesBytes = 64 * 1024;

// The file's path from the environment; empty when there is no per-user place for it.
std::string ApprovedSitesPath();

// Whether `origin` has one of the forms that may be approved: https://HOST[:PORT], or, for
// page developers, http://localhost[:PORT] and http://127.0.0.1[:PORT]; lower case, no path,
// no trailing slash. Browsers send origins in exactly this form, so an exact comparison suffices.
bool IsApprovableOrigin(const std::string& origin);

struct SiteList {
    // False when the file may have been written by someone else (it, or a folder it is reached
    // through, is not ours or can be written by others), is not a regular file, is too long or
    // cannot be read: then no site counts as approved and `problem` says why.
    bool trusted = true;
    std::string problem;
    std::vector<std::string> origins;  // in file order; lines that are not approvable are skipped

    bool Contains(const std::string& origin) const;
};

// The origins in a file's text: comments, blank lines and lines that are not approvable skipped,
// each origin once.
std::vector<std::string> ParseApprovedSites(const std::string& text);

// What tells one version of the file from another without reading it: any write, rename or
// change of mode changes one of these.
struct SitesFileStamp {
    uint64_t device = 0;
    uint64_t file = 0;  // inode, or the file index where there are none
    uint64_t size = 0;
    int64_t modified = 0;  // nanoseconds
    int64_t changed = 0;   // nanoseconds: the file's status change (mode, owner, links)
    int64_t observed = 0;  // the clock when the file was opened, as `modified` counts; not compared

    bool operator==(const SitesFileStamp& other) const;
    bool operator!=(const SitesFileStamp& other) const { return !(*this == other); }
};

// The file opened for reading once it has been found to be ours alone (platform half). The
// checks run on the open file and on every folder from the root down to it, each opened
// relative to the one above, so that nothing can be swapped in between a check and the read.
// Opening never blocks: a FIFO or a device at that path is refused, not waited on.
class SitesFile {
public:
    enum class State { Missing, Refused, Open };

    explicit SitesFile(const std::string& path);
    ~SitesFile();
    SitesFile(const SitesFile&) = delete;
    SitesFile& operator=(const SitesFile&) = delete;

    State Opened() const { return state_; }
    const std::string& Problem() const { return problem_; }  // a sentence when Refused
    const SitesFileStamp& Stamp() const { return stamp_; }   // when Open
    // The whole text, or false when more than `limit` bytes or a read fails.
    bool Read(size_t limit, std::string& text);

private:
    void Refuse(std::string problem);

    std::string path_;
    State state_ = State::Missing;
    std::string problem_;
    SitesFileStamp stamp_;
    intptr_t handle_ = -1;  // a descriptor, or a HANDLE
};

// A missing file is an empty, trusted list.
SiteList LoadApprovedSites(const std::string& path);

// The service's copy of the list: the folders and the file are checked at every Load, and the
// file is read again only when its stamp has changed, or when it was written so recently that a
// second write within the file system's clock tick would leave the stamp as it is. One thread at a time (the network thread).
class ApprovedSitesCache {
public:
    explicit ApprovedSitesCache(std::string path) : path_(std::move(path)) {}
    SiteList Load();
    size_t Reads() const { return reads_; }  // how often the text was read, for the tests

private:
    std::string path_;
    bool haveText_ = false;
    SitesFileStamp stamp_;
    SiteList list_;
    size_t reads_ = 0;
};

// Writes the list atomically, private to the user, creating the folder (private too) when
// needed. False with a sentence in `error` when it cannot.
bool SaveApprovedSites(const std::string& path, const std::vector<std::string>& origins, std::string& error);

// The platform half of SaveApprovedSites: `text` replaces the file at once or not at all.
bool WriteSitesFile(const std::string& path, const std::string& text, std::string& error);

}  // namespace qxbridge

#endif
