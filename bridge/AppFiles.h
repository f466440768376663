// The files of the geocacher's own page, served by qxlinkd at its own address: from the
// installed share folder beside the program, or from the source tree in a build. Only plain
// file names of the page's folder are served (no sub-folders, no names starting with a dot),
// with headers that keep other sites from framing the page or loading anything but its own
// files and the optional map tiles. Plain file reads; called on the network thread.
#ifndef QX_BRIDGE_APP_FILES_H
#define QX_BRIDGE_APP_FILES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qxbridge {

// The folder the page's files are read from; empty when neither place holds them.
std::string AppFolder();

struct AppFile {
    bool found = false;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string> > headers;  // besides Content-Type
};

// The file for a request's target ("/" is the page itself, a query is ignored); found false when
// there is no such file of the page's.
AppFile LoadAppFile(const std::string& folder, const std::string& target, uint16_t port);

}  // namespace qxbridge

#endif
