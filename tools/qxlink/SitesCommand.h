// `qxlink sites allow|revoke|list`: the user's approved-sites file, which decides which web
// sites may reach the receiver through qxlinkd. The service reads it for every connection.
#ifndef QX_TOOLS_QXLINK_SITES_COMMAND_H
#define QX_TOOLS_QXLINK_SITES_COMMAND_H

#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

namespace qxlink {

class SitesCommand {
public:
    explicit SitesCommand(CLI::App& app);
    bool Chosen() const;
    int Run(std::ostream& out, std::ostream& err) const;

private:
    CLI::App* sites_;
    CLI::App* allow_;
    CLI::App* revoke_;
    CLI::App* list_;
    std::string origin_;
};

// What `allow` and `revoke` make of what the user typed: a trailing slash and the scheme's default
// port dropped, scheme and host in lower case, as browsers send origins.
std::string NormalizedOrigin(const std::string& typed);

}  // namespace qxlink

#endif
