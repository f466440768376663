/*
 * Decides from a request's Host and Origin values whether a page may connect, and words the
 * refusal the page is shown. The checks form one chain that stops at the first failure, so a
 * decision carries a single refusal and its matching sentence. The site list arrives already
 * loaded, and no state is kept between calls.
 */
#include "SitePolicy.h"

#include <algorithm>
#include <cctype>

namespace qxbridge {

bool IsLoopbackHost(const std::string& host, uint16_t port) {
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The port is part of the match: for port 48621, "LOCALHOST:48621" passes but a bare
    // "localhost" does not.
    const std::string suffix = ":" + std::to_string(port);
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
        if (lower == name + suffix) return true;
    return false;
}

std::string NotApprovedSentence(const std::string& origin, uint16_t port) {
    return "This site is not allowed to use your GPS receiver. To allow it, open http://127.0.0.1:" +
           std::to_string(port) + "/ in this browser and choose Allow beside it under Sites, or run: qxlink sites allow " +
           origin;
}

SiteDecision DecideConnection(const std::string& host, const boost::optional<std::string>& origin, uint16_t port,
                              const SiteList& sites) {
    SiteDecision decision;
    if (!IsLoopbackHost(host, port)) {
        decision.refusal = Refusal::Host;
        decision.reason = "The request was not addressed to this computer's Vantrel GPS Link service.";
    } else if (!origin || origin->empty() || *origin == "null") {
        decision.refusal = Refusal::NoOrigin;
        decision.reason = "The request does not say which site it comes from, so it is not allowed to use your GPS receiver.";
    } else if (!IsApprovableOrigin(*origin)) {
        decision.refusal = Refusal::NotApprovable;
        decision.reason = "The site " + *origin +
                          " cannot be allowed to use your GPS receiver: only https sites, and pages on "
                          "http://localhost or http://127.0.0.1, can be.";
    } else if (!sites.trusted) {
        // Tested before the lookup, so that a list that is not trusted is reported with its own
        // problem instead of advice to allow the site.
        decision.refusal = Refusal::UntrustedFile;
        decision.reason = sites.problem;
    } else if (!sites.Contains(*origin)) {
        decision.refusal = Refusal::NotApproved;
        decision.reason = NotApprovedSentence(*origin, port);
    }
    return decision;
}

}  // namespace qxbridge
