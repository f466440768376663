// `qxlink receive -o` in folders other users can reach: what they plant there is never written
// through, the file keeps its permissions, and what a killed run left behind is cleared away.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Commands.h"
#include "DeviceTestBus.h"
#include "OutputFile.h"
#include "tests/AsOtherUser.h"

namespace qxlink {
namespace {

using ::testing::HasSubstr;

using qxtest::AsOtherUser;
using qxtest::kOtherUser;

std::string Read(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

class ReceiveOutput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Bus().empty());
        std::string pattern = ::testing::TempDir() + "qxlink-output-XXXXXX";
        ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
        folder_ = pattern;
        receiver_.reset(new sim::VirtualBusReceiver(Bus(), "receive-output", ReceiverConfig()));
        sim::StoredWaypoint w;
        w.label = "RECEIVED";
        w.latitude = sim::StoredWaypoint::FromDegrees(47.5);
        receiver_->GetFirmware().StoreWaypoint(w);
    }
    void TearDown() override {
        receiver_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    int Receive(const std::string& path, std::string& messages) {
        std::ostringstream out, err;
        int status = RunReceive(path, out, err);
        messages = err.str();
        return status;
    }
    std::set<std::string> Entries(const std::string& folder) {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
        return names;
    }

    std::string folder_;
    std::unique_ptr<sim::VirtualBusReceiver> receiver_;
};

// The attack: another user lays a link from the old temporary name to a private file of the
// victim's; a folder they can write without the sticky bit would also let them swap the
// temporary file for their own before the rename, so it is refused before the download.
TEST_F(ReceiveOutput, NothingAnotherUserPlantedIsWrittenThroughOrSwappedIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);  // the other user reaches the shared folders through it
    const std::string secret = folder_ + "/secret";
    std::ofstream(secret) << "the victim's own";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const struct {
        const char* name;
        mode_t mode;
        bool otherOwns;
        const char* refusal;  // null: written
    } cases[] = {
        {"sticky folder everyone can write", 01777, false, nullptr},
        {"folder everyone can write", 0777, false, "can be written by other users"},
        {"folder of another user", 0755, true, "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shared = folder_ + "/shared-" + std::to_string(c.mode);
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(shared.c_str(), c.otherOwns ? 0777 : c.mode), 0);
        const std::string target = shared + "/out.gpx", planted = target + ".part";
        ASSERT_TRUE(AsOtherUser([&] { return ::symlink(secret.c_str(), planted.c_str()) == 0; }));
        if (c.otherOwns) {
            ASSERT_EQ(::chown(shared.c_str(), kOtherUser, kOtherUser), 0);
            ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
        }
        std::string messages;
        const int status = Receive(target, messages);
        EXPECT_EQ(Read(secret), "the victim's own");
        struct stat info;
        if (c.refusal) {
            EXPECT_EQ(status, 1);
            EXPECT_THAT(messages, HasSubstr(c.refusal));
            EXPECT_NE(::lstat(target.c_str(), &info), 0);
        } else {
            EXPECT_EQ(status, 0) << messages;
            ASSERT_EQ(::lstat(target.c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_THAT(Read(target), HasSubstr("<name>RECEIVED</name>"));
            EXPECT_EQ(Entries(shared), (std::set<std::string>{"out.gpx", "out.gpx.part"}));
        }
    }
}

TEST_F(ReceiveOutput, TheFileKeepsThePermissionsOfTheOneItReplaces) {
    const mode_t mask = ::umask(022);
    const struct {
        int existing;  // -1: no file yet
        mode_t expected;
    } cases[] = {{0600, 0600}, {0640, 0640}, {-1, 0644}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.existing);
        const std::string target = folder_ + "/kept.gpx";
        ::unlink(target.c_str());
        if (c.existing >= 0) {
            std::ofstream(target) << "an earlier download";
            ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.existing)), 0);
        }
        std::string messages;
        EXPECT_EQ(Receive(target, messages), 0) << messages;
        struct stat info;
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.expected);
    }
    ::umask(mask);
}

// A run killed during its download leaves its empty temporary file; the next run to the same
// name takes it away, but not a file of a run still going, one with text, nor another name's.
TEST_F(ReceiveOutput, ANewRunRemovesTheEmptyFileAKilledRunLeft) {
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string dead = std::to_string(ended), alive = std::to_string(::getpid());
    const std::string left = "out.gpx." + dead + "-0123456789abcdef.part";
    const std::string running = "out.gpx." + alive + "-0123456789abcdef.part";
    const std::string withText = "out.gpx." + dead + "-fedcba9876543210.part";
    const std::string otherName = "other.gpx." + dead + "-0123456789abcdef.part";
    for (const std::string& name : {left, running, withText, otherName}) std::ofstream(folder_ + "/" + name);
    std::ofstream(folder_ + "/" + withText) << "<gpx";
    std::string messages;
    EXPECT_EQ(Receive(folder_ + "/out.gpx", messages), 0) << messages;
    EXPECT_EQ(Entries(folder_), (std::set<std::string>{"out.gpx", running, withText, otherName}));
}

TEST(OutputFileNames, TemporaryNamesAreTheTargetsPidAndSixteenHexDigits) {
    unsigned long pid = 0;
    const std::string made = OutputFile::TemporaryName("out.gpx", 4321);
    EXPECT_TRUE(OutputFile::IsTemporaryName(made, "out.gpx", pid)) << made;
    EXPECT_EQ(pid, 4321u);
    EXPECT_NE(made, OutputFile::TemporaryName("out.gpx", 4321));
    for (const char* other : {"out.gpx.part", "out.gpx.4321.part", "out.gpx.-0123456789abcdef.part",
                              "out.gpx.4321-0123456789abcdeg.part", "out.gpx.4321-0123456789abcdef", "out.gpxx.4321-0123456789abcdef.part",
                              "out.gpx.4321-0123456789abcdef0.part"})
        EXPECT_FALSE(OutputFile::IsTemporaryName(other, "out.gpx", pid)) << other;
}

}  // namespace
}  // namespace qxlink
