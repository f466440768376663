// The page library says two of the plugin core's sentences itself, for a page that cannot reach
// the service at all (as a plugin without a receiver would): they must stay the core's words,
// and their kinds the names the service sends, or a reworded sentence would part them silently.
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "FailureKinds.h"

namespace qxbridge {
namespace {

std::string PageLibrary() {
    std::ifstream in(QX_PAGE_LIBRARY_PATH);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The quoted value of `key: '...'` (or a concatenation of quoted parts) in the library's text.
std::string Value(const std::string& script, const std::string& key) {
    std::smatch found;
    if (!std::regex_search(script, found, std::regex("\\n\\s*" + key + ": ((?:'[^']*'(?:\\s*\\+\\s*)?)+)")))
        return "(no " + key + ")";
    std::string joined;
    const std::string parts = found[1];
    const std::regex part("'([^']*)'");
    for (std::sregex_iterator it(parts.begin(), parts.end(), part), end; it != end; ++it) joined += (*it)[1];
    return joined;
}

TEST(PageLibrary, SaysTheCoreSentencesItRepeatsWithTheServicesKinds) {
    const std::string script = PageLibrary();
    ASSERT_FALSE(script.empty()) << QX_PAGE_LIBRARY_PATH;
    EXPECT_EQ(Value(script, "noDevice"), qxplugin::kNoDeviceFoundMessage);
    EXPECT_EQ(Value(script, "notConnected"), qxplugin::kNotConnectedMessage);
    const std::string kinds = script.substr(script.find("var KINDS"));
    const std::string noDevice = qxplugin::FailureKindName(qxplugin::FailureKind::NoDeviceFound);
    const std::string notConnected = qxplugin::FailureKindName(qxplugin::FailureKind::NotConnected);
    EXPECT_NE(kinds.find("noDevice: '" + noDevice + "'"), std::string::npos) << noDevice;
    EXPECT_NE(kinds.find("notConnected: '" + notConnected + "'"), std::string::npos) << notConnected;
}

}  // namespace
}  // namespace qxbridge
