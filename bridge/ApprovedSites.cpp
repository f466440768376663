/*
 * Decides which origins count as approved and keeps the parsed list between calls.
 * ApprovedSitesCache::Load opens the file through SitesFile, then either returns the kept list or
 * reads the text again and passes it through ParseApprovedSites, which keeps what
 * IsApprovableOrigin accepts. A refused, overlong or unreadable file yields a list with trusted
 * false, for which Contains answers false; a missing one yields an empty, trusted list.
 * SaveApprovedSites builds the text that Load later parses.
 */
#include "ApprovedSites.h"

#include <algorithm>
#include <sstream>

namespace qxbridge {
namespace {

bool IsHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// "HOST" or "HOST:PORT" with a lower-case DNS name or dotted address and a port of 1 to 65535
// written without leading zeros.
bool IsHostAndPort(const std::string& text) {
    // Splits at the first colon, so a second one lands in the port and fails the digit test.
    std::string::size_type colon = text.find(':');
    std::string host = text.substr(0, colon);
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.front() == '-') return false;
    if (!std::all_of(host.begin(), host.end(), IsHostCharacter)) return false;
    if (colon == std::string::npos) return true;
    std::string port = text.substr(colon + 1);
    // The cap of five characters keeps stoul below within range; "080" fails here on its zero,
    // while "65536" passes and fails the final comparison.
    if (port.empty() || port.size() > 5 || port[0] == '0') return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoul(port) <= 65535;
}

std::string Trimmed(const std::string& line) {
    std::string::size_type first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    std::string::size_type last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

// File times advance by the kernel's coarse clock tick, or by whole seconds on some file
// systems: a text younger than this may still change without changing its stamp.
constexpr int64_t kSettledNanoseconds = 1000000000;

SiteList Refused(const std::string& problem) {
    SiteList list;
    list.trusted = false;
    list.problem = problem;
    return list;
}

std::string TooLongSentence(const std::string& path) {
    return "The approved-sites file " + path + " is longer than " + std::to_string(kMaxApprovedSitesBytes / 1024) +
           " KiB, so no site is allowed until it is shortened.";
}

}  // namespace

bool IsApprovableOrigin(const std::string& origin) {
    const std::string https = "https://";
    if (origin.compare(0, https.size(), https) == 0) return IsHostAndPort(origin.substr(https.size()));
    for (const char* developer : {"http://localhost", "http://127.0.0.1"}) {
        std::string prefix = developer;
        if (origin == prefix) return true;
        if (origin.compare(0, prefix.size() + 1, prefix + ":") == 0)
            return IsHostAndPort("localhost" + origin.substr(prefix.size()));
    }
    return false;
}

bool SiteList::Contains(const std::string& origin) const {
    return trusted && std::find(origins.begin(), origins.end(), origin) != origins.end();
}

std::vector<std::string> ParseApprovedSites(const std::string& text) {
    std::vector<std::string> origins;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Trimming also removes the carriage return that Windows line ends leave behind getline.
        line = Trimmed(line);
        if (line.empty() || line[0] == '#' || !IsApprovableOrigin(line)) continue;
        if (std::find(origins.begin(), origins.end(), line) == origins.end()) origins.push_back(line);
    }
    return origins;
}

bool SitesFileStamp::operator==(const SitesFileStamp& other) const {
    return device == other.device && file == other.file && size == other.size && modified == other.modified &&
           changed == other.changed;
}

SiteList LoadApprovedSites(const std::string& path) {
    ApprovedSitesCache once(path);
    return once.Load();
}

SiteList ApprovedSitesCache::Load() {
    if (path_.empty()) return SiteList();
    SitesFile file(path_);
    switch (file.Opened()) {
    case SitesFile::State::Missing:
        // Forgetting the text makes a file that reappears be read again, even if its stamp matches
        // the old one.
        haveText_ = false;
        return SiteList();
    case SitesFile::State::Refused:
        haveText_ = false;
        return Refused(file.Problem());
    case SitesFile::State::Open:
        break;
    }
    // Reached only after the file was opened and accepted in this call, so a kept list never hides
    // a refusal.
    if (haveText_ && file.Stamp() == stamp_) return list_;
    // Cleared before the returns below, so a failed read cannot leave the old list in use.
    haveText_ = false;
    if (file.Stamp().size > kMaxApprovedSitesBytes) return Refused(TooLongSentence(path_));
    std::string text;
    ++reads_;
    // The length left in text after a failure tells an overlong file from an unreadable one.
    if (!file.Read(kMaxApprovedSitesBytes, text))
        return Refused(text.size() > kMaxApprovedSitesBytes ? TooLongSentence(path_)
                                                            : "The approved-sites file " + path_ + " could not be read.");
    list_ = SiteList();
    list_.origins = ParseApprovedSites(text);
    stamp_ = file.Stamp();
    // A file modified 0.3 seconds before it was opened gives 300000000, below the limit, so this
    // list is returned but the next Load reads again; at five seconds old it is kept. A
    // modification time in the future gives a negative difference and also forces rereading.
    haveText_ = stamp_.observed - stamp_.modified >= kSettledNanoseconds;
    return list_;
}

bool SaveApprovedSites(const std::string& path, const std::vector<std::string>& origins, std::string& error) {
    if (path.empty()) {
        error = "There is no place for the approved-sites file: this user has no folder for settings (on Linux and "
                "similar systems neither XDG_CONFIG_HOME nor HOME is set).";
        return false;
    }
    std::string text = "# Sites allowed to use your GPS receiver through qxlinkd; change with 'qxlink sites'.\n";
    // Origins are written unchecked; one that is not approvable is skipped at the next load. An
    // empty vector leaves just the heading, which parses to no sites.
    for (const std::string& origin : origins) text += origin + "\n";
    return WriteSitesFile(path, text, error);
}

}  // namespace qxbridge
