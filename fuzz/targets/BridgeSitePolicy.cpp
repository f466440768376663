// Any Host and Origin header pair, and any approved list, judged as qxlinkd judges a WebSocket
// upgrade. The input is lines: the Host header, then the Origin header (absent when there is no
// second line), then the approved sites, kept as the file reader keeps them (only the origins
// that may be approved); a line "#untrusted" stands for a file others could have written.
//
// What must hold: a Host that is not this computer's loopback name with the service's port is
// refused whatever the Origin; a connection is allowed only for an Origin a browser could send
// (lower case, no path) that is in a trusted list; approving the origin allows it exactly when
// the Host is loopback and the origin can be approved at all, and taking it out of the list
// refuses it again; every refusal explains itself and an allowed connection carries no reason.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "ApprovedSites.h"
#include "FuzzTarget.h"
#include "SitePolicy.h"

namespace {

using qxbridge::Refusal;
using qxbridge::SiteDecision;
using qxbridge::SiteList;

const uint16_t kPort = 48621;

bool IsSentence(const std::string& text) { return !text.empty() && text.back() == '.'; }

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Written apart from the policy: the name before the last colon is one of the loopback names
// in any case, and what follows is the port in plain digits.
bool NamesLoopback(const std::string& host, uint16_t port) {
    const std::string::size_type colon = host.rfind(':');
    if (colon == std::string::npos || host.substr(colon + 1) != std::to_string(port)) return false;
    const std::string name = Lower(host.substr(0, colon));
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// What a browser can send as an origin to be approved: printable ASCII without upper case,
// white space or anything that would begin a path, a query, a fragment or user information.
bool LooksLikeABrowsersOrigin(const std::string& origin) {
    const std::string::size_type scheme = origin.find("://");
    if (scheme == std::string::npos) return false;
    const std::string rest = origin.substr(scheme + 3);
    if (rest.empty()) return false;
    for (unsigned char c : origin)
        if (c <= 0x20 || c >= 0x7f || std::isupper(c)) return false;
    return rest.find_first_of("/?#@[]\\") == std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        const std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void CheckReason(const SiteDecision& decision, const boost::optional<std::string>& origin, uint16_t port) {
    QX_FUZZ_CHECK(decision.Allowed() == decision.reason.empty(),
                  "A decision carried a reason when it allowed, or none when it refused.");
    if (decision.refusal == Refusal::NotApproved)
        QX_FUZZ_CHECK(origin && decision.reason == qxbridge::NotApprovedSentence(*origin, port),
                      "An unknown site was refused without the command that allows it.");
    else if (!decision.Allowed())
        QX_FUZZ_CHECK(IsSentence(decision.reason), "A connection was refused without a whole sentence.");
}

}  // namespace

QX_FUZZ_TARGET(bridge_site_policy) {
    const std::vector<std::string> lines = Lines(std::string(reinterpret_cast<const char*>(data), size));
    const std::string host = lines[0];
    boost::optional<std::string> origin;
    if (lines.size() > 1) origin = lines[1];
    SiteList sites;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (lines[i] == "#untrusted") {
            sites.trusted = false;
            sites.problem = "The approved-sites file cannot be trusted.";
        } else if (qxbridge::IsApprovableOrigin(lines[i]) &&
                   std::find(sites.origins.begin(), sites.origins.end(), lines[i]) == sites.origins.end()) {
            sites.origins.push_back(lines[i]);
        }
    }

    const bool loopback = qxbridge::IsLoopbackHost(host, kPort);
    QX_FUZZ_CHECK(loopback == NamesLoopback(host, kPort),
                  "A Host was judged loopback, or not, against what it names.");
    QX_FUZZ_CHECK(!loopback || !qxbridge::IsLoopbackHost(host, kPort + 1),
                  "A Host was taken as loopback for two different ports.");

    const SiteDecision decision = qxbridge::DecideConnection(host, origin, kPort, sites);
    CheckReason(decision, origin, kPort);
    if (!loopback)
        QX_FUZZ_CHECK(decision.refusal == Refusal::Host, "A Host that is not loopback was not refused for it.");
    if (decision.Allowed()) {
        QX_FUZZ_CHECK(origin && sites.trusted && sites.Contains(*origin),
                      "A connection was allowed for an origin that is not in a trusted approved list.");
        QX_FUZZ_CHECK(LooksLikeABrowsersOrigin(*origin) && Lower(*origin) == *origin,
                      "A connection was allowed for an origin no browser sends.");
    }

    if (!origin) return;
    const bool approvable = qxbridge::IsApprovableOrigin(*origin);
    if (approvable) {
        QX_FUZZ_CHECK(LooksLikeABrowsersOrigin(*origin), "An origin no browser sends can be approved.");
        const std::string::size_type scheme = origin->find("://");
        const std::string name = origin->substr(0, origin->find(':', scheme + 3));
        QX_FUZZ_CHECK(origin->compare(0, 8, "https://") == 0 || name == "http://localhost" ||
                          name == "http://127.0.0.1",
                      "A plain http origin other than this computer's can be approved.");
    }
    // The same origin in upper case is another text, which no browser sends: it may never be
    // allowed, even where the lower-case one is.
    const std::string upper = [&] {
        std::string text = *origin;
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
        return text;
    }();
    if (upper != *origin) {
        SiteList withUpper = sites;
        withUpper.origins.push_back(upper);
        QX_FUZZ_CHECK(!qxbridge::DecideConnection(host, upper, kPort, withUpper).Allowed(),
                      "An origin in upper case was allowed.");
    }

    SiteList with = sites;
    with.trusted = true;
    if (!with.Contains(*origin) && approvable) with.origins.push_back(*origin);
    const SiteDecision approved = qxbridge::DecideConnection(host, origin, kPort, with);
    CheckReason(approved, origin, kPort);
    QX_FUZZ_CHECK(approved.Allowed() == (loopback && approvable),
                  "Approving an origin did not allow exactly the loopback connections of approvable origins.");

    SiteList without = with;
    without.origins.erase(std::remove(without.origins.begin(), without.origins.end(), *origin), without.origins.end());
    const SiteDecision revoked = qxbridge::DecideConnection(host, origin, kPort, without);
    CheckReason(revoked, origin, kPort);
    QX_FUZZ_CHECK(!revoked.Allowed(), "An origin taken out of the approved list was still allowed.");
    if (loopback && approvable)
        QX_FUZZ_CHECK(revoked.refusal == Refusal::NotApproved, "A revoked origin was refused for another reason.");
}
