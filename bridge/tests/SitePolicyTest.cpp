/*
 * Checks three layers of the decision whether a web page may reach the receiver: DecideConnection
 * on a host and an origin, the rules for which origins can be approved, and the file that holds
 * the approved ones. The first tests work on values in memory. The later ones write a real file in
 * a temporary folder, alter its text, mode, owner, kind or surroundings, and load it again. A list
 * that fails a check must give no site at all, with a problem text that names the cause. The last
 * test covers the cache, which may skip rereading the text but not the checks.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "ApprovedSites.h"
#include "SitePolicy.h"
#include "tests/AsOtherUser.h"

namespace qxbridge {
namespace {

const uint16_t kPort = 48621;

// One host is listed both without a port and with 8443, so the cases can show that the port is
// part of an origin: 8443 matches, 9443 does not.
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
    // NotApproved is for a well-formed origin that is merely absent from the list. NotApprovable
    // is for one the list could not hold at all, such as a capital letter, plain http away from
    // loopback, or a trailing slash. The Host refusals all come with an approved origin, so the
    // origin cannot make up for a wrong host.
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
        // An optional keeps a missing Origin header apart from an empty one; both must end as
        // NoOrigin, as must the literal text "null".
        boost::optional<std::string> origin;
        if (c.origin) origin = std::string(c.origin);
        SiteDecision decision = DecideConnection(c.host, origin, kPort, Approved());
        EXPECT_EQ(decision.refusal, c.refusal) << c.what;
        // The reason is empty exactly when the connection is allowed, so a refusal without an
        // explanation fails here too.
        EXPECT_EQ(decision.Allowed(), decision.reason.empty()) << c.what;
    }
}

TEST(SitePolicy, TheRefusalOfAnUnknownSiteTellsHowToAllowIt) {
    // The whole sentence is compared because the user acts on it: the address must carry the port
    // that was passed in, and the command must repeat the refused origin.
    SiteDecision decision = DecideConnection("127.0.0.1:48621", std::string("https://other.example"), kPort, Approved());
    EXPECT_EQ(decision.reason,
              "This site is not allowed to use your GPS receiver. To allow it, open http://127.0.0.1:48621/ in this browser "
              "and choose Allow beside it under Sites, or run: qxlink sites allow https://other.example");
}

TEST(ApprovedSites, AcceptsOnlyOriginsBrowsersSend) {
    for (const char* good : {"https://a.example", "https://a.example:1", "https://a.example:65535", "https://192.168.1.2",
                             "http://localhost", "http://localhost:8080", "http://127.0.0.1:3000"})
        EXPECT_TRUE(IsApprovableOrigin(good)) << good;
    // Just outside the range are 0 and 65536; "080" fails for its leading zero. The two
    // evil.example hosts begin like a loopback name, so a check of the prefix alone would let them
    // through.
    for (const char* bad : {"", "null", "https://", "https://a.example:0", "https://a.example:65536", "https://a.example:080",
                            "https://a.example/", "https://A.example", "http://a.example", "http://localhost.evil.example",
                            "http://127.0.0.1.evil.example", "ftp://a.example", "https://a.example:8x", "https://.example",
                            "https://a b.example"})
        EXPECT_FALSE(IsApprovableOrigin(bad)) << bad;
}

// Gives each test its own folder and a list path one level below it. SetUp does not create the
// vantrel-qx folder; the first SaveApprovedSites does.
class ApprovedSitesFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qxbridge-sites-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/vantrel-qx/approved-sites";
    }
    void TearDown() override {
        std::string command = "rm -rf '" + folder_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    // Replaces the whole list, so Approve({}) leaves an empty one. A failed ASSERT in a helper
    // returns from the helper alone; the calling test runs on, already marked as failed.
    void Approve(const std::vector<std::string>& origins) {
        std::string error;
        ASSERT_TRUE(SaveApprovedSites(path_, origins, error)) << error;
    }
    std::string folder_, path_;
};

using qxtest::AsOtherUser;
using qxtest::kOtherUser;

TEST_F(ApprovedSitesFile, WritesAPrivateFileAndReadsBackWhatItWrote) {
    // With no file yet, the result is an empty list and not a distrusted one: a user who has
    // approved nothing has no problem to solve.
    EXPECT_TRUE(LoadApprovedSites(path_).trusted);
    EXPECT_TRUE(LoadApprovedSites(path_).origins.empty());
    std::string error;
    ASSERT_TRUE(SaveApprovedSites(path_, {"https://a.example", "http://localhost:8000"}, error)) << error;
    struct stat info;
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    // The mask drops the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    SiteList sites = LoadApprovedSites(path_);
    EXPECT_TRUE(sites.trusted);
    EXPECT_EQ(sites.origins, (std::vector<std::string>{"https://a.example", "http://localhost:8000"}));
}

TEST_F(ApprovedSitesFile, SkipsCommentsBlanksAndOriginsThatCannotBeApproved) {
    std::string error;
    // Saving an empty list first creates the folder and a private file. The stream below then
    // replaces only the text, so the mode still passes the checks.
    ASSERT_TRUE(SaveApprovedSites(path_, {}, error)) << error;
    {
        std::ofstream out(path_);
        // Of the four origin lines two remain: a.example loses its surrounding spaces, b.example
        // is plain http, the second a.example is a duplicate once its carriage return is stripped,
        // and c.example keeps its port.
        out << "# mine\n\n  https://a.example  \nhttp://b.example\nhttps://a.example\r\nhttps://c.example:8443\n";
    }
    EXPECT_EQ(LoadApprovedSites(path_).origins, (std::vector<std::string>{"https://a.example", "https://c.example:8443"}));
}

TEST_F(ApprovedSitesFile, AFileOthersCanWriteApprovesNoSite) {
    std::string error;
    ASSERT_TRUE(SaveApprovedSites(path_, {"https://a.example"}, error)) << error;
    // Write permission for the group alone, for others alone, and for both: any one of them is
    // enough to reject the list.
    for (mode_t mode : {0620, 0602, 0666}) {
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
        SiteList sites = LoadApprovedSites(path_);
        EXPECT_FALSE(sites.trusted) << std::oct << mode;
        EXPECT_FALSE(sites.Contains("https://a.example")) << std::oct << mode;
        EXPECT_NE(sites.problem.find("other users"), std::string::npos) << sites.problem;
        // The origin does stand in the file, so the answer must be UntrustedFile; NotApproved
        // would send the user off to allow a site that is already listed.
        SiteDecision decision = DecideConnection("127.0.0.1:48621", std::string("https://a.example"), kPort, sites);
        EXPECT_EQ(decision.refusal, Refusal::UntrustedFile);
    }
}

// Whoever can write a folder above the list can put any list in its place; a sticky folder such
// as /tmp lets nobody move another's folder, so it may stand above.
TEST_F(ApprovedSitesFile, FoldersOthersCanWriteOrOwnApproveNoSite) {
    const bool root = ::geteuid() == 0;  // only root can give a folder to another user
    const std::string own = folder_ + "/vantrel-qx";
    // "own" is the folder that holds the list and "parent" the one above it. The sticky bit
    // excuses a world-writable folder only higher up: 01777 passes as parentMode but fails as
    // ownMode.
    const struct {
        const char* name;
        mode_t ownMode, parentMode;
        bool ownOther, parentOther;
        const char* why;  // null: approved
    } cases[] = {
        {"safe", 0700, 0700, false, false, nullptr},
        {"searchable by others", 0711, 0755, false, false, nullptr},
        {"sticky folder higher up", 0700, 01777, false, false, nullptr},
        {"world-writable folder", 0777, 0700, false, false, "which other users can change"},
        {"group-writable folder", 0770, 0700, false, false, "which other users can change"},
        {"sticky world-writable folder of its own", 01777, 0700, false, false, "which other users can change"},
        {"world-writable folder higher up", 0700, 0777, false, false, "which other users can change"},
        {"folder of another user", 0755, 0700, true, false, "belongs to another user"},
        {"folder higher up of another user", 0755, 0755, false, true, "belongs to another user"},
    };
    Approve({"https://a.example"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.ownOther || c.parentOther) && !root) continue;
        // Owner and mode of both folders are set afresh for each case, so nothing carries over
        // from the one before.
        ASSERT_EQ(::chown(own.c_str(), c.ownOther ? kOtherUser : ::geteuid(), ::getegid()), 0);
        ASSERT_EQ(::chown(folder_.c_str(), c.parentOther ? kOtherUser : ::geteuid(), ::getegid()), 0);
        ASSERT_EQ(::chmod(own.c_str(), c.ownMode), 0);
        ASSERT_EQ(::chmod(folder_.c_str(), c.parentMode), 0);
        SiteList sites = LoadApprovedSites(path_);
        EXPECT_EQ(sites.Contains("https://a.example"), c.why == nullptr) << sites.problem;
        if (c.why) {
            EXPECT_NE(sites.problem.find(c.why), std::string::npos) << sites.problem;
        }
    }
    ASSERT_EQ(::chown(own.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chown(folder_.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
}

// Another user who can write the list's folder moves the list aside while it is rewritten
// without a site and puts it back afterwards: the site must stay revoked.
TEST_F(ApprovedSitesFile, AListPutBackByAnotherUserDoesNotBringARevokedSiteBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    Approve({"https://revoked.example"});
    const std::string own = folder_ + "/vantrel-qx", aside = own + "/aside";
    // mkdtemp makes the folder with mode 0700; the second user needs search permission on it to
    // reach the one below.
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
    // Renaming needs write permission on the folder, not on the file, so the second user can move
    // a list that is private to its owner.
    ASSERT_TRUE(AsOtherUser([&] { return ::rename(path_.c_str(), aside.c_str()) == 0; }));
    Approve({});
    // This rename replaces the new empty list with the old file, whose owner and mode are
    // unchanged. Checks on the file alone would accept it; the world-writable folder is what gives
    // it away.
    ASSERT_TRUE(AsOtherUser([&] { return ::rename(aside.c_str(), path_.c_str()) == 0; }));
    SiteList sites = LoadApprovedSites(path_);
    EXPECT_FALSE(sites.Contains("https://revoked.example"));
    EXPECT_FALSE(sites.trusted);
}

// Nothing at the list's path may hold the reader: a FIFO would block it until a writer came.
TEST_F(ApprovedSitesFile, WhatIsNotARegularFileIsRefusedAtOnceAndSaidSo) {
    const struct {
        const char* name;
        const char* said;
    } cases[] = {
        {"fifo", "is not a regular file"},
        {"folder", "is a folder"},
        {"symbolic link", "is a symbolic link"},
        {"socket", "is not a regular file"},
    };
    // The genuine list moves here and becomes the target of the symbolic link. Following the link
    // would therefore approve a.example, and the test would notice.
    const std::string target = folder_ + "/target";
    Approve({"https://a.example"});
    ASSERT_EQ(::rename(path_.c_str(), target.c_str()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kind = c.name;
        int listening = -1;
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
        } else if (kind == "folder") {
            ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
        } else if (kind == "symbolic link") {
            ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
        } else {
            // Binding is what creates the entry at the path. The assertion on the length leaves
            // room for the terminating zero in sun_path.
            listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(path_.size(), sizeof address.sun_path);
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
            ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        }
        // Loading runs on its own thread, so a reader that blocks becomes a reported failure after
        // 5 s instead of a test that hangs.
        auto loading = std::async(std::launch::async, [&] { return LoadApprovedSites(path_); });
        if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "reading the list still waits after 5 s";
            // O_NONBLOCK keeps this open from blocking in turn when no reader is there. Without a
            // writer, loading.get() below would wait for ever.
            int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open return
            if (writer >= 0) ::close(writer);
        }
        SiteList sites = loading.get();
        EXPECT_FALSE(sites.Contains("https://a.example"));
        EXPECT_NE(sites.problem.find(c.said), std::string::npos) << sites.problem;
        if (listening >= 0) ::close(listening);
        // Clears the path for the next kind. Closing a socket does not remove its entry, so that
        // needs unlink as well.
        if (kind == "folder")
            ::rmdir(path_.c_str());
        else
            ::unlink(path_.c_str());
    }
}

TEST_F(ApprovedSitesFile, AListLongerThanTheLimitIsRefusedUnread) {
    const struct {
        size_t size;
        bool approved;
    } cases[] = {{kMaxApprovedSitesBytes, true}, {kMaxApprovedSitesBytes + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Approve({});
        {
            std::ofstream out(path_, std::ios::trunc);
            std::string first = "https://a.example\n";
            // Pads with one long comment line: 18 bytes of origin, size - 19 of '#' and a final
            // newline add up to size. The origin comes first, so a reader that merely cut the text
            // at the limit would still approve it.
            out << first << std::string(c.size - first.size() - 1, '#') << "\n";
        }
        SiteList sites = LoadApprovedSites(path_);
        EXPECT_EQ(sites.Contains("https://a.example"), c.approved) << sites.problem;
        if (!c.approved) {
            EXPECT_NE(sites.problem.find("longer than 64 KiB"), std::string::npos) << sites.problem;
        }
    }
}

// The service rereads the text only when the file changed, yet checks its owner and mode, and
// its folders, every time. A text written within the last second may change again without its
// time moving on, so it is read again until it is older.
TEST_F(ApprovedSitesFile, TheServiceRereadsOnlyAChangedListButChecksItEveryTime) {
    Approve({"https://a.example"});
    // The access time is left alone and the modification time set ten seconds back, beyond the
    // last second in which a text counts as too fresh to cache. Without this the second Load would
    // read again and Reads() would not be 1.
    const struct timespec longAgo[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), longAgo, 0), 0);
    ApprovedSitesCache cache(path_);
    EXPECT_TRUE(cache.Load().Contains("https://a.example"));
    EXPECT_TRUE(cache.Load().Contains("https://a.example"));
    EXPECT_EQ(cache.Reads(), 1u);

    // The same length, written in place, twice within the same moment.
    for (const char* host : {"b.example", "c.example"}) {
        {
            // Opening for both reading and writing does not truncate. The seek goes back 10 bytes,
            // the length of "a.example\n", and the new host has the same length, so neither the
            // size nor the file itself tells of the change. The stream closes with this block,
            // which flushes the text before Load.
            std::fstream out(path_, std::ios::in | std::ios::out);
            out.seekp(-static_cast<std::streamoff>(std::string("a.example\n").size()), std::ios::end);
            out << host << "\n";
        }
        SiteList changed = cache.Load();
        EXPECT_TRUE(changed.Contains(std::string("https://") + host)) << host;
        EXPECT_EQ(changed.origins.size(), 1u) << host;
    }
    // One read from before plus one for each of the two rewrites.
    EXPECT_EQ(cache.Reads(), 3u);

    // Only the mode changes from here on, not the text. Each Load must still notice it, first on
    // the file and then on its folder, and give the site back once both are private again.
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    EXPECT_FALSE(cache.Load().Contains("https://c.example"));
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
    ASSERT_EQ(::chmod((folder_ + "/vantrel-qx").c_str(), 0777), 0);
    EXPECT_FALSE(cache.Load().Contains("https://c.example"));
    ASSERT_EQ(::chmod((folder_ + "/vantrel-qx").c_str(), 0700), 0);
    EXPECT_TRUE(cache.Load().Contains("https://c.example"));
}

}  // namespace
}  // namespace qxbridge
