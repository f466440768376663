// The user's list of sites allowed to reach the GPS receiver through qxlinkd: one origin a line
// in $XDG_CONFIG_HOME/vantrel-qx/approved-sites (~/.config when the variable is unset), on
// Windows in the roaming application data folder, Vantrel\GPS Link\approved-sites.txt. The
// service reads it afresh for every connection, so a change takes effect without a restart;
// `qxlink sites` writes it. Plain file operations, callable from any thread.
//
// ApprovedSites.cpp holds what is the same everywhere (which origins count, the file's text);
// ApprovedSitesPosix.cpp and ApprovedSitesWin32.cpp where the file is, who may have written
// it (owner and mode there, owner and access control list here) and how it is replaced.
#ifndef QX_BRIDGE_APPROVED_SITES_H
#define QX_BRIDGE_APPROVED_SITES_H

#include <string>
#include <vector>

namespace qxbridge {

// The file's path from the environment; empty when neither XDG_CONFIG_HOME nor HOME is set.
std::string ApprovedSitesPath();

// Whether `origin` has one of the forms that may be approved: https://HOST[:PORT], or, for
// page developers, http://localhost[:PORT] and http://127.0.0.1[:PORT]; lower case, no path,
// no trailing slash. Browsers send origins in exactly this form, so an exact comparison suffices.
bool IsApprovableOrigin(const std::string& origin);

struct SiteList {
    // False when the file may have been written by someone else (not ours, or writable by the
    // group or others; on Windows owned or writable, file or folder, by anyone but the user, the
    // system and the administrators): then no site counts as approved and `problem` says why.
    bool trusted = true;
    std::string problem;
    std::vector<std::string> origins;  // in file order; lines that are not approvable are skipped

    bool Contains(const std::string& origin) const;
};

// A missing file is an empty, trusted list.
SiteList LoadApprovedSites(const std::string& path);

// Writes the list atomically with mode 0600, creating the folder (0700) when needed; on Windows
// the folder and file are the user's alone (and the system's and administrators'). False with a
// sentence in `error` when it cannot.
bool SaveApprovedSites(const std::string& path, const std::vector<std::string>& origins, std::string& error);

// For the platform halves: the approvable origins of a file's text, in order, each once; and
// the text that stores `origins`.
std::vector<std::string> ParseApprovedSites(const std::string& text);
std::string ApprovedSitesText(const std::vector<std::string>& origins);

}  // namespace qxbridge

#endif
