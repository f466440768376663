#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ApprovedSites.h"
#include "SitePolicy.h"

namespace qxbridge {
namespace {

const uint16_t kPort = 48621;

SiteList Approved() {
    SiteList sites;
    sites.origins = {"https://caches.example", "https://caches.example:8443", "http://localhost:8000"};
    return sites;
}

struct ConnectionCase {
    const char* what;
    const char* host;
    const char* origin;  // nullptr: no Origin header
    Refusal refusal;
};

TEST(SitePolicy, DecidesEachHostAndOrigin) {
    const ConnectionCase cases[] = {
        {"approved https origin", "127.0.0.1:48621", "https://caches.example", Refusal::None},
        {"approved origin with its port", "localhost:48621", "https://caches.example:8443", Refusal::None},
        {"IPv6 loopback host", "[::1]:48621", "https://caches.example", Refusal::None},
        {"host name in capitals", "LocalHost:48621", "https://caches.example", Refusal::None},
        {"developer page on localhost", "127.0.0.1:48621", "http://localhost:8000", Refusal::None},
        {"rebinding host name", "caches.example:48621", "https://caches.example", Refusal::Host},
        {"loopback without the port", "127.0.0.1", "https://caches.example", Refusal::Host},
        {"loopback with another port", "127.0.0.1:48622", "https://caches.example", Refusal::Host},
        {"host that only starts like loopback", "127.0.0.1.evil.example:48621", "https://caches.example", Refusal::Host},
        {"no host", "", "https://caches.example", Refusal::Host},
        {"no origin", "127.0.0.1:48621", nullptr, Refusal::NoOrigin},
        {"null origin", "127.0.0.1:48621", "null", Refusal::NoOrigin},
        {"empty origin", "127.0.0.1:48621", "", Refusal::NoOrigin},
        {"approved origin on another port", "127.0.0.1:48621", "https://caches.example:9443", Refusal::NotApproved},
        {"unknown https origin", "127.0.0.1:48621", "https://other.example", Refusal::NotApproved},
        {"origin differing in case", "127.0.0.1:48621", "https://Caches.example", Refusal::NotApprovable},
        {"plain http site", "127.0.0.1:48621", "http://caches.example", Refusal::NotApprovable},
        {"origin with a path", "127.0.0.1:48621", "https://caches.example/", Refusal::NotApprovable},
        {"developer page on another port", "127.0.0.1:48621", "http://localhost:8001", Refusal::NotApproved},
    };
    for (const ConnectionCase& c : cases) {
        boost::optional<std::string> origin;
        if (c.origin) origin = std::string(c.origin);
        SiteDecision decision = DecideConnection(c.host, origin, kPort, Approved());
        EXPECT_EQ(decision.refusal, c.refusal) << c.what;
        EXPECT_EQ(decision.Allowed(), decision.reason.empty()) << c.what;
    }
}

TEST(SitePolicy, TheRefusalOfAnUnknownSiteTellsHowToAllowIt) {
    SiteDecision decision = DecideConnection("127.0.0.1:48621", std::string("https://other.example"), kPort, Approved());
    EXPECT_EQ(decision.reason,
              "This site is not allowed to use your GPS receiver. To allow it, open http://127.0.0.1:48621/ in this browser "
              "and choose Allow beside it under Sites, or run: qxlink sites allow https://other.example");
}

TEST(ApprovedSites, AcceptsOnlyOriginsBrowsersSend) {
    for (const char* good : {"https://a.example", "https://a.example:1", "https://a.example:65535", "https://192.168.1.2",
                             "http://localhost", "http://localhost:8080", "http://127.0.0.1:3000"})
        EXPECT_TRUE(IsApprovableOrigin(good)) << good;
    for (const char* bad : {"", "null", "https://", "https://a.example:0", "https://a.example:65536", "https://a.example:080",
                            "https://a.example/", "https://A.example", "http://a.example", "http://localhost.evil.example",
                            "http://127.0.0.1.evil.example", "ftp://a.example", "https://a.example:8x", "https://.example",
                            "https://a b.example"})
        EXPECT_FALSE(IsApprovableOrigin(bad)) << bad;
}

class ApprovedSitesFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qxbridge-sites-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/vantrel-qx/approved-sites";
    }
    void TearDown() override {
        ::unlink(path_.c_str());
        ::rmdir((folder_ + "/vantrel-qx").c_str());
        ::rmdir(folder_.c_str());
    }
    std::string folder_, path_;
};

TEST_F(ApprovedSitesFile, WritesAPrivateFileAndReadsBackWhatItWrote) {
    EXPECT_TRUE(LoadApprovedSites(path_).trusted);
    EXPECT_TRUE(LoadApprovedSites(path_).origins.empty());
    std::string error;
    ASSERT_TRUE(SaveApprovedSites(path_, {"https://a.example", "http://localhost:8000"}, error)) << error;
    struct stat info;
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    SiteList sites = LoadApprovedSites(path_);
    EXPECT_TRUE(sites.trusted);
    EXPECT_EQ(sites.origins, (std::vector<std::string>{"https://a.example", "http://localhost:8000"}));
}

TEST_F(ApprovedSitesFile, SkipsCommentsBlanksAndOriginsThatCannotBeApproved) {
    std::string error;
    ASSERT_TRUE(SaveApprovedSites(path_, {}, error)) << error;
    {
        std::ofstream out(path_);
        out << "# mine\n\n  https://a.example  \nhttp://b.example\nhttps://a.example\r\nhttps://c.example:8443\n";
    }
    EXPECT_EQ(LoadApprovedSites(path_).origins, (std::vector<std::string>{"https://a.example", "https://c.example:8443"}));
}

TEST_F(ApprovedSitesFile, AFileOthersCanWriteApprovesNoSite) {
    std::string error;
    ASSERT_TRUE(SaveApprovedSites(path_, {"https://a.example"}, error)) << error;
    for (mode_t mode : {0620, 0602, 0666}) {
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
        SiteList sites = LoadApprovedSites(path_);
        EXPECT_FALSE(sites.trusted) << std::oct << mode;
        EXPECT_FALSE(sites.Contains("https://a.example")) << std::oct << mode;
        EXPECT_NE(sites.problem.find("other users"), std::string::npos) << sites.problem;
        SiteDecision decision = DecideConnection("127.0.0.1:48621", std::string("https://a.example"), kPort, sites);
        EXPECT_EQ(decision.refusal, Refusal::UntrustedFile);
    }
}

}  // namespace
}  // namespace qxbridge
