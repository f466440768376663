/*
 * Shows and edits the list of approved origins through the subcommands allow, revoke and list. The
 * constructor registers them with CLI11; after the app has parsed the command line, Chosen tells
 * whether `sites` was given and Run does the work. Run loads the list, changes a copy and saves
 * that as a whole, so an early return leaves the file as it was. Both edits compare the origin in
 * its normalized form.
 */
#include "SitesCommand.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "ApprovedSites.h"

namespace qxlink {

std::string NormalizedOrigin(const std::string& typed) {
    std::string origin = typed;
    // Takes off a single slash; any further one stays for IsApprovableOrigin to judge.
    if (!origin.empty() && origin.back() == '/') origin.pop_back();
    std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char c) { return std::tolower(c); });
    // A browser leaves the scheme's own port out of the origin it sends. Only from an origin
    // that is whole already: "https://h:443:443" is no origin, not "https://h:443".
    if (!qxbridge::IsApprovableOrigin(origin)) return origin;
    const std::pair<std::string, std::string> defaultPorts[] = {{"https://", ":443"}, {"http://", ":80"}};
    for (const auto& scheme : defaultPorts) {
        const std::string& prefix = scheme.first;
        const std::string& port = scheme.second;
        if (origin.size() > prefix.size() + port.size() && origin.compare(0, prefix.size(), prefix) == 0 &&
            origin.compare(origin.size() - port.size(), port.size(), port) == 0)
            origin.erase(origin.size() - port.size());
    }
    return origin;
}

SitesCommand::SitesCommand(CLI::App& app) {
    sites_ = app.add_subcommand("sites", "Choose which web sites may use your receiver through the qxlinkd service.");
    // Exactly one subcommand is required, so Run can take whatever is neither list nor allow for
    // revoke.
    sites_->require_subcommand(1);
    allow_ = sites_->add_subcommand("allow", "Let the site ORIGIN (such as https://geocaching.example) use the receiver.");
    // CLI11 keeps a reference to origin_ and fills it while parsing, so this object must not be
    // moved or destroyed before then. Both subcommands can share the member because only one is
    // accepted.
    allow_->add_option("ORIGIN", origin_, "https://HOST[:PORT], or http://localhost[:PORT] while developing")
        ->required();
    revoke_ = sites_->add_subcommand("revoke", "Take the permission away from the site ORIGIN.");
    revoke_->add_option("ORIGIN", origin_, "an origin that 'qxlink sites list' shows")->required();
    list_ = sites_->add_subcommand("list", "Show the sites that may use the receiver.");
}

bool SitesCommand::Chosen() const { return sites_->parsed(); }

int SitesCommand::Run(std::ostream& out, std::ostream& err) const {
    const std::string path = qxbridge::ApprovedSitesPath();
    qxbridge::SiteList sites = qxbridge::LoadApprovedSites(path);
    // Tested before the subcommand is looked at, so that such a list is neither shown nor written
    // back.
    if (!sites.trusted) {
        err << "qxlink: " << sites.problem << "\n";
        return 1;
    }
    if (list_->parsed()) {
        for (const std::string& origin : sites.origins) out << origin << "\n";
        return 0;
    }
    const std::string origin = NormalizedOrigin(origin_);
    std::vector<std::string> origins = sites.origins;
    auto found = std::find(origins.begin(), origins.end(), origin);
    if (allow_->parsed()) {
        // Only allow checks the form; for revoke a matching entry is enough.
        if (!qxbridge::IsApprovableOrigin(origin)) {
            err << "qxlink: The site \"" << origin_
                << "\" cannot be allowed: give it as https://HOST or https://HOST:PORT, or as http://localhost:PORT "
                   "or http://127.0.0.1:PORT for a page under development.\n";
            return 1;
        }
        // Allowing a site twice succeeds without writing the file, whereas revoking an absent one
        // is an error.
        if (found != origins.end()) {
            out << origin << " may already use your GPS receiver.\n";
            return 0;
        }
        origins.push_back(origin);
    } else {
        if (found == origins.end()) {
            err << "qxlink: " << origin << " was not allowed to use your GPS receiver.\n";
            return 1;
        }
        // `found` points into the copy `origins`, not into `sites`, and is still valid because
        // this branch has not changed the copy.
        origins.erase(found);
    }
    std::string error;
    if (!qxbridge::SaveApprovedSites(path, origins, error)) {
        err << "qxlink: " << error << "\n";
        return 1;
    }
    if (allow_->parsed())
        out << origin << " may now use your GPS receiver, from its next connection on.\n";
    else
        out << origin << " may no longer use your GPS receiver; its open pages keep their connection until they close it.\n";
    return 0;
}

}  // namespace qxlink
