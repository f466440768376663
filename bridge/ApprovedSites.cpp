#include "ApprovedSites.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace qxbridge {
namespace {

bool IsHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// "HOST" or "HOST:PORT" with a lower-case DNS name or dotted address and a port of 1 to 65535
// written without leading zeros.
bool IsHostAndPort(const std::string& text) {
    std::string::size_type colon = text.find(':');
    std::string host = text.substr(0, colon);
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.front() == '-') return false;
    if (!std::all_of(host.begin(), host.end(), IsHostCharacter)) return false;
    if (colon == std::string::npos) return true;
    std::string port = text.substr(colon + 1);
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
        line = Trimmed(line);
        if (line.empty() || line[0] == '#' || !IsApprovableOrigin(line)) continue;
        if (std::find(origins.begin(), origins.end(), line) == origins.end()) origins.push_back(line);
    }
    return origins;
}

std::string ApprovedSitesText(const std::vector<std::string>& origins) {
    std::string text = "# Sites allowed to use your GPS receiver through qxlinkd; change with 'qxlink sites'.\n";
    for (const std::string& origin : origins) text += origin + "\n";
    return text;
}

}  // namespace qxbridge
