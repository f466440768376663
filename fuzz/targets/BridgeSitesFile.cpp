// Any byte string as the approved-sites file. A file of our own, mode 0600, no longer than the
// limit, is read as trusted (a longer one approves nothing); what is read is every line that,
// without its surrounding blanks, is an origin that may be approved, once each in file order; each of them lets a page of that origin in. Written by
// the writer `qxlink sites` uses and read back, it is the same list, in a private file.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ApprovedSites.h"
#include "FuzzTarget.h"
#include "ScratchDirectory.h"
#include "SitePolicy.h"

namespace {

// Written apart from the reader: lines end at a line feed, and blanks are spaces, tabs and
// carriage returns (what editors on any platform leave around a line).
std::vector<std::string> ExpectedOrigins(const std::string& text) {
    std::vector<std::string> origins;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
        line.erase(0, std::min(line.size(), line.find_first_not_of(" \t\r")));
        if (qxbridge::IsApprovableOrigin(line) && std::find(origins.begin(), origins.end(), line) == origins.end())
            origins.push_back(line);
    }
    return origins;
}

}  // namespace

QX_FUZZ_TARGET(bridge_sites_file) {
    const qxfuzz::ScratchDirectory& scratch = qxfuzz::ScratchDirectory::Instance();
    const std::string path = scratch.File("approved-sites");
    qxfuzz::WriteWholeFile(path, data, size);
    QX_FUZZ_CHECK(::chmod(path.c_str(), 0600) == 0, "The scratch file could not be made private.");

    const qxbridge::SiteList read = qxbridge::LoadApprovedSites(path);
    if (size > qxbridge::kMaxApprovedSitesBytes) {
        QX_FUZZ_CHECK(!read.trusted && !read.problem.empty() && read.origins.empty(), "A list over the size limit was read.");
        return;
    }
    QX_FUZZ_CHECK(read.trusted && read.problem.empty(), "A private file of our own was not trusted.");
    QX_FUZZ_CHECK(read.origins == ExpectedOrigins(std::string(reinterpret_cast<const char*>(data), size)),
                  "The approved sites read are not the file's approvable lines, once each in order.");
    for (const std::string& origin : read.origins)
        QX_FUZZ_CHECK(qxbridge::DecideConnection("127.0.0.1:48621", origin, 48621, read).Allowed(),
                      "A site read from the approved list was not let in.");

    const std::string rewritten = scratch.File("config/vantrel-qx/approved-sites");
    std::string error;
    QX_FUZZ_CHECK(qxbridge::SaveApprovedSites(rewritten, read.origins, error), "The approved sites could not be written.");
    struct stat info;
    QX_FUZZ_CHECK(::stat(rewritten.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600,
                  "The approved-sites file was not written private.");
    const qxbridge::SiteList again = qxbridge::LoadApprovedSites(rewritten);
    QX_FUZZ_CHECK(again.trusted, "The approved-sites file just written was not trusted.");
    QX_FUZZ_CHECK(again.origins == read.origins, "The approved sites written and read back are another list.");
}
