// The user's list of sites allowed to reach the GPS receiver through qxlinkd: one origin a line
// in $XDG_CONFIG_HOME/vantrel-qx/approved-sites (~/.config when the variable is unset). The
// service reads it afresh for every connection, so a change takes effect without a restart;
// `qxlink sites` writes it. Plain file operations, callable from any thread.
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
    // group or others): then no site counts as approved and `problem` says why.
    bool trusted = true;
    std::string problem;
    std::vector<std::string> origins;  // in file order; lines that are not approvable are skipped

    bool Contains(const std::string& origin) const;
};

// A missing file is an empty, trusted list.
SiteList LoadApprovedSites(const std::string& path);

// Writes the list atomically with mode 0600, creating the folder (0700) when needed. False with
// a sentence in `error` when it cannot.
bool SaveApprovedSites(const std::string& path, const std::vector<std::string>& origins, std::string& error);

}  // namespace qxbridge

#endif
