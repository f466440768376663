// The stream's report rules and failure mapping, over a SOCK_SEQPACKET pair: like a hidraw
// node, each read() and write() moves exactly one datagram.
#include "FdStream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace dmGantry::platform;
using namespace dmGantry::platform::hidraw;

namespace {

struct Pair {
    std::unique_ptr<FdStream> stream;
    UniqueFd device;  // the receiver's end
};

Pair MakePair(bool prependReportId) {
    int fds[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
    Pair pair;
    pair.stream.reset(new FdStream(UniqueFd(fds[0]), prependReportId));
    pair.device = UniqueFd(fds[1]);
    return pair;
}

class FdStreamTest : public ::testing::Test {
protected:
    // A write to a closed peer must come back as an error, not end the test process.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(FdStreamTest, UnnumberedReportsComeBackWholeWithReportIdZeroInFront) {
    Pair p = MakePair(true);
    std::vector<uint8_t> sent(64);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(64, ::write(p.device.Get(), sent.data(), sent.size()));

    std::vector<uint8_t> buffer(65, 0xEE);
    const IoResult r = p.stream->Read(buffer.data(), buffer.size(), 2000);
    ASSERT_EQ(IoResult::Completed, r.outcome);
    EXPECT_EQ(65u, r.transferred);
    EXPECT_EQ(0, buffer[0]);
    EXPECT_EQ(sent, std::vector<uint8_t>(buffer.begin() + 1, buffer.end()));
}

TEST_F(FdStreamTest, NumberedReportsKeepTheirOwnIdByte) {
    Pair p = MakePair(false);
    const uint8_t sent[4] = {0x03, 1, 2, 3};
    ASSERT_EQ(4, ::write(p.device.Get(), sent, sizeof sent));
    uint8_t buffer[8] = {};
    const IoResult r = p.stream->Read(buffer, sizeof buffer, 2000);
    ASSERT_EQ(IoResult::Completed, r.outcome);
    EXPECT_EQ(4u, r.transferred);
    EXPECT_EQ(0x03, buffer[0]);
    EXPECT_EQ(3, buffer[3]);
}

TEST_F(FdStreamTest, ShortReportIsPassedOnWithItsRealLength) {
    // Judging the length is the transport's job; the stream must not pad or hide it.
    Pair p = MakePair(true);
    const uint8_t sent[10] = {1};
    ASSERT_EQ(10, ::write(p.device.Get(), sent, sizeof sent));
    uint8_t buffer[65];
    const IoResult r = p.stream->Read(buffer, sizeof buffer, 2000);
    ASSERT_EQ(IoResult::Completed, r.outcome);
    EXPECT_EQ(11u, r.transferred);
}

TEST_F(FdStreamTest, SilentDeviceTimesOutWithCodeZero) {
    Pair p = MakePair(true);
    uint8_t buffer[65];
    const IoResult r = p.stream->Read(buffer, sizeof buffer, 50);
    EXPECT_EQ(IoResult::TimedOut, r.outcome);
    EXPECT_EQ(0, r.code);
}

TEST_F(FdStreamTest, WakeReaderEndsABlockedReadAndStaysWoken) {
    Pair p = MakePair(true);
    IoResult r;
    std::thread reader([&] {
        uint8_t buffer[65];
        r = p.stream->Read(buffer, sizeof buffer, 60000);
    });
    p.stream->WakeReader();
    reader.join();  // a lost wake-up would hang here for the full minute
    EXPECT_EQ(IoResult::Woken, r.outcome);

    // Sticky: even with a report waiting, later reads are woken too.
    const uint8_t sent[1] = {7};
    ASSERT_EQ(1, ::write(p.device.Get(), sent, 1));
    uint8_t buffer[65];
    EXPECT_EQ(IoResult::Woken, p.stream->Read(buffer, sizeof buffer, 2000).outcome);
}

TEST_F(FdStreamTest, HangUpFailsEveryReadAfterTheLastQueuedReport) {
    Pair p = MakePair(true);
    const uint8_t sent[3] = {1, 2, 3};
    ASSERT_EQ(3, ::write(p.device.Get(), sent, sizeof sent));
    p.device = UniqueFd();

    uint8_t buffer[65];
    // A report that arrived before the unplug is still delivered...
    EXPECT_EQ(IoResult::Completed, p.stream->Read(buffer, sizeof buffer, 2000).outcome);
    // ...then every read fails with an error code, not with a time-out (the transport paces
    // the failures of a gone device itself).
    for (int i = 0; i < 3; ++i) {
        const IoResult r = p.stream->Read(buffer, sizeof buffer, 60000);
        EXPECT_EQ(IoResult::ResultFailed, r.outcome);
        EXPECT_EQ(ENODEV, r.code);
    }
    // Teardown's wake-up still wins over the failure.
    p.stream->WakeReader();
    EXPECT_EQ(IoResult::Woken, p.stream->Read(buffer, sizeof buffer, 60000).outcome);
}

TEST_F(FdStreamTest, ADescriptorThatFailsEveryReadKeepsFailingWithItsFirstError) {
    // A directory polls readable and answers every read with EISDIR.
    FdStream stream(UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), true);
    uint8_t buffer[65];
    const IoResult first = stream.Read(buffer, sizeof buffer, 2000);
    EXPECT_EQ(IoResult::CallFailed, first.outcome);
    EXPECT_EQ(EISDIR, first.code);
    const IoResult later = stream.Read(buffer, sizeof buffer, 60000);
    EXPECT_NE(IoResult::Completed, later.outcome);
    EXPECT_NE(IoResult::TimedOut, later.outcome);
    EXPECT_EQ(EISDIR, later.code);
}

TEST_F(FdStreamTest, WriteSendsTheReportAsGivenIdByteFirst) {
    Pair p = MakePair(true);
    std::vector<uint8_t> report(65);
    report[0] = 0;
    for (size_t i = 1; i < report.size(); ++i) report[i] = static_cast<uint8_t>(i);
    const IoResult r = p.stream->Write(report.data(), report.size(), 500);
    ASSERT_EQ(IoResult::Completed, r.outcome);
    EXPECT_EQ(65u, r.transferred);
    std::vector<uint8_t> received(128);
    ASSERT_EQ(65, ::read(p.device.Get(), received.data(), received.size()));
    received.resize(65);
    EXPECT_EQ(report, received);
}

TEST_F(FdStreamTest, WriteToAGoneDeviceFailsWithErrno) {
    Pair p = MakePair(true);
    p.device = UniqueFd();
    const uint8_t report[65] = {};
    const IoResult r = p.stream->Write(report, sizeof report, 500);
    EXPECT_NE(IoResult::Completed, r.outcome);
    EXPECT_NE(IoResult::TimedOut, r.outcome);
    EXPECT_NE(0, r.code);
}

TEST_F(FdStreamTest, WriteThatCannotGoOutTimesOutWithCodeZero) {
    Pair p = MakePair(true);
    // Fill the socket until the kernel refuses more; the receiver never reads.
    const uint8_t report[65] = {};
    int sent = 0;
    IoResult r;
    do {
        r = p.stream->Write(report, sizeof report, 20);
    } while (r.outcome == IoResult::Completed && ++sent < 100000);
    EXPECT_EQ(IoResult::TimedOut, r.outcome);
    EXPECT_EQ(0, r.code);
    EXPECT_GT(sent, 0);
}

}  // namespace
