// `qxlink sites`, run as the user runs it, against an approved-sites file of its own.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "ApprovedSites.h"

namespace {

// Runs the built qxlink program through a shell, with XDG_CONFIG_HOME set to a temporary folder so
// that path_ is the list the command works on. Each Run is a new process, so the file is all that
// one command passes to the next.
class SitesCommand : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qxbridge-sites-cmd-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/vantrel-qx/approved-sites";
    }
    void TearDown() override {
        std::string command = "rm -rf '" + folder_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // Exit status; standard output and error together in `output`.
    int Run(const std::string& arguments, std::string& output) {
        // The arguments go into the shell line as they are, so callers quote whatever the shell
        // might interpret.
        std::string command = "XDG_CONFIG_HOME='" + folder_ + "' '" QXLINK_PATH "' sites " + arguments + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        // Callers reuse one string for several runs; clearing it leaves only the latest output to
        // compare.
        output.clear();
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        // Called after the pipe has been read to its end; it waits for the command and returns its
        // wait status.
        int status = ::pclose(pipe);
        // A command killed by a signal gives -1, which matches none of the statuses the tests
        // expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string folder_, path_;
};

TEST_F(SitesCommand, AllowsListsAndRevokesOriginsAsBrowsersSendThem) {
    std::string output;
    // The scheme and host are put in lower case and the trailing slash dropped; the message shows
    // the form that was stored.
    EXPECT_EQ(Run("allow HTTPS://Caches.Example:8443/", output), 0) << output;
    EXPECT_EQ(output, "https://caches.example:8443 may now use your GPS receiver, from its next connection on.\n");
    EXPECT_EQ(Run("allow http://localhost:8000", output), 0) << output;
    EXPECT_EQ(Run("allow https://caches.example:8443", output), 0) << output;  // already there: kept once
    EXPECT_EQ(Run("list", output), 0);
    // Origins are listed in the order they were allowed, and allowing one again does not move it.
    EXPECT_EQ(output, "https://caches.example:8443\nhttp://localhost:8000\n");
    struct stat info;
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(Run("revoke https://caches.example:8443", output), 0) << output;
    EXPECT_EQ(Run("list", output), 0);
    EXPECT_EQ(output, "http://localhost:8000\n");
    // Revoking what is no longer there is an error with status 1, so a mistyped origin does not
    // look revoked.
    EXPECT_EQ(Run("revoke https://caches.example:8443", output), 1);
    EXPECT_EQ(output, "qxlink: https://caches.example:8443 was not allowed to use your GPS receiver.\n");
}

TEST_F(SitesCommand, StoresTheOriginABrowserWouldSendForWhatTheUserTyped) {
    const struct {
        const char* typed;
        const char* stored;
    } cases[] = {
        {"https://caches.example:443", "https://caches.example"},
        {"HTTPS://Caches.Example:443/", "https://caches.example"},
        {"http://localhost:80", "http://localhost"},
        {"https://caches.example:4430", "https://caches.example:4430"},
        {"https://caches.example:8443", "https://caches.example:8443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
    };
    std::string output;
    for (const auto& c : cases) {
        ASSERT_EQ(Run(std::string("allow '") + c.typed + "'", output), 0) << c.typed << ": " << output;
        EXPECT_EQ(Run("list", output), 0);
        EXPECT_EQ(output, std::string(c.stored) + "\n") << c.typed;
        // Revoking takes the form the user typed, not just the stored one. It also empties the
        // list, which the exact comparison in the next round relies on.
        EXPECT_EQ(Run(std::string("revoke '") + c.typed + "'", output), 0) << c.typed << ": " << output;
    }
}

// As `qxlink` alone or with a word that is not a command does, for the commands of `sites`.
TEST_F(SitesCommand, NamesItsCommandsWhenNoneOrAnUnknownOneIsGiven) {
    const struct {
        const char* arguments;
        const char* said;
    } cases[] = {
        {"", "qxlink: \"qxlink sites\" needs a command: allow, revoke or list.\n"
             "Run 'qxlink sites --help' for what each does.\n"},
        {"--trace", "qxlink: \"qxlink sites\" needs a command: allow, revoke or list.\n"},
        {"remove https://caches.example",
         "qxlink: \"remove\" is not a qxlink sites command; the commands are allow, revoke and list.\n"
         "Run 'qxlink sites --help' for what each does.\n"},
    };
    for (const auto& c : cases) {
        std::string output;
        // Status 2 marks a wrongly given command, as against 1 for a request that was understood
        // but refused.
        EXPECT_EQ(Run(c.arguments, output), 2) << c.arguments;
        // The text must stand at the very start of the output; more may follow, as the "--trace"
        // case checks only the first line.
        EXPECT_EQ(output.find(c.said), 0u) << c.arguments << ": " << output;
    }
}

TEST_F(SitesCommand, RefusesOriginsThatCannotBeApprovedAndFilesOthersCanWrite) {
    std::string output;
    // In the last two, dropping a default port from the end would leave what looks like an
    // ordinary origin with a port, so the doubled port has to be refused and not tidied away.
    for (const char* origin : {"http://caches.example", "caches.example", "https://caches.example/path", "null",
                               "https://caches.example:443:443", "http://localhost:80:80"}) {
        EXPECT_EQ(Run(std::string("allow '") + origin + "'", output), 1) << origin;
        EXPECT_NE(output.find("cannot be allowed"), std::string::npos) << output;
    }
    // None of the refused origins may have reached the list, and listing an empty one still
    // succeeds.
    EXPECT_EQ(Run("list", output), 0);
    EXPECT_EQ(output, "");

    std::string error;
    // Saved directly and then opened to everyone, to show that allow refuses to add to a list that
    // other users could have altered.
    ASSERT_TRUE(qxbridge::SaveApprovedSites(path_, {"https://a.example"}, error)) << error;
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    EXPECT_EQ(Run("allow https://b.example", output), 1);
    EXPECT_NE(output.find("can be changed by other users"), std::string::npos) << output;
    struct stat info;
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);  // left for the user to look at, not silently rewritten
}

}  // namespace
