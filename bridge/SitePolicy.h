// Who may talk to qxlinkd: the Host header must name this computer's loopback address (or
// localhost) with the service's own port, which defeats DNS rebinding, and the Origin must be
// one the user approved. Pure functions over header values and a SiteList, so that every case
// is tested without a socket; called on the network thread.
#ifndef QX_BRIDGE_SITE_POLICY_H
#define QX_BRIDGE_SITE_POLICY_H

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

#include "ApprovedSites.h"

namespace qxbridge {

// "127.0.0.1:PORT", "localhost:PORT" (any case) or "[::1]:PORT" with the service's port.
bool IsLoopbackHost(const std::string& host, uint16_t port);

enum class Refusal { None, Host, NoOrigin, NotApprovable, NotApproved, UntrustedFile };

struct SiteDecision {
    Refusal refusal = Refusal::None;
    std::string reason;  // a sentence for the refused page (and the service's log)
    bool Allowed() const { return refusal == Refusal::None; }
};

// The sentence a page shows for a site that is not approved, naming the service's own page on
// `port` where the user can allow it; the page library uses the same.
std::string NotApprovedSentence(const std::string& origin, uint16_t port);

// For the WebSocket upgrade: the Host check, then the Origin (absent, "null" or not approved
// are all refused) against `sites`.
SiteDecision DecideConnection(const std::string& host, const boost::optional<std::string>& origin, uint16_t port,
                              const SiteList& sites);

}  // namespace qxbridge

#endif
