// The simulated receiver driven over its socket by a raw bus client that plays the host: frames
// are built from the payload tables with the frame codec and the answers are checked byte by byte.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostFrames.h"
#include "VirtualBusReceiver.h"

namespace {

using namespace simtest;
using boost::chrono::milliseconds;
using sim::Violation;

// Payload fields are little-endian: bytes 20 03 (hex) read as 0x0320, which is 800. There is no
// bounds check, so callers assert the payload size first or rely on a layout known to be long
// enough.
uint16_t U16(const Bytes& p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }
uint32_t U32(const Bytes& p, size_t at) { return dmGantry::strata::ReadU32(p.data() + at); }
// Reads a NUL-terminated field. The width is only an upper limit, because reading also stops at
// the first zero byte and at the end of the payload. Callers may therefore pass p.size() as the
// width to mean "up to the terminator".
std::string Text(const Bytes& p, size_t at, size_t width) {
    std::string s;
    for (size_t i = at; i < at + width && i < p.size() && p[i] != 0; ++i) s.push_back(static_cast<char>(p[i]));
    return s;
}

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts
// connections at the path. One test relies on the -1 to show that an unplugged receiver is gone.
int Connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The structure was zeroed and at most size - 1 bytes are copied, so sun_path stays
    // terminated. A longer path would be cut short, and the fixture's short directory under /tmp
    // keeps clear of that limit.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A raw SOCK_SEQPACKET client of the bus.
class BusClient {
public:
    // Connects, sends the hello as the first datagram and keeps the reply as the description. The
    // description stays empty if the connection fails, if no reply comes within two seconds, or if
    // the receiver closes instead of replying. The report lengths must match the receiver's
    // configuration, because the assembler rejects any input report of another size.
    BusClient(const std::string& path, const std::string& hello, size_t inputLength = 65, size_t outputLength = 65)
        : fd_(Connect(path)), assembler_(inputLength), outputLength_(outputLength) {
        if (fd_ < 0) return;
        SendRaw(Bytes(hello.begin(), hello.end()));
        Bytes reply;
        if (Receive(reply, 2000) > 0) description.assign(reply.begin(), reply.end());
    }
    ~BusClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool Connected() const { return fd_ >= 0; }

    void SendRaw(const Bytes& datagram) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error that fails this assertion,
        // where SIGPIPE would end the whole test process. A failed ASSERT returns from this
        // function only, so the calling test carries on.
        ASSERT_EQ(static_cast<ssize_t>(datagram.size()), ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL));
    }
    void SendText(const std::string& text) { SendRaw(Bytes(text.begin(), text.end())); }

    // > 0: a datagram of that length; 0: the receiver closed the connection; -1: time-out.
    int Receive(Bytes& out, int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return -1;
        // The socket type keeps datagram boundaries, so one recv yields exactly one report or text
        // reply. The buffer has to hold the whole datagram, since whatever does not fit is
        // discarded, and it is then shrunk to the received length.
        out.assign(65536, 0);
        ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n <= 0) return 0;
        out.resize(static_cast<size_t>(n));
        return static_cast<int>(n);
    }
    // An empty string stands for both a time-out and a closed connection. Call Receive directly
    // where the difference matters.
    std::string ReceiveText(int timeoutMs = 2000) {
        Bytes reply;
        return Receive(reply, timeoutMs) > 0 ? std::string(reply.begin(), reply.end()) : std::string();
    }

    // Encodes the payload, cuts the frame into output reports and sends each as its own datagram.
    // The encoded frame is returned so that a test can compare its payload checksum with the one
    // echoed in the Transfer Ack.
    EncodedFrame Send(uint16_t id, const Bytes& payload = Bytes()) {
        EncodedFrame frame = dmGantry::strata::EncodeFrame(id, payload);
        for (const Bytes& report : OutputReports(frame.bytes, outputLength_)) SendRaw(report);
        return frame;
    }
    // An acknowledgement names the frame it answers by message id and payload checksum, so it has
    // to be built from the received frame itself.
    void Ack(const ValidatedFrame& frame) {
        Send(sim::kMsgTransferAck, TransferAck(frame.messageId, frame.payloadChecksum));
    }

    // The next frame, skipping Navigation messages unless asked for them. False on time-out or
    // when the receiver closed (closed is then set). Malformed input throws.
    bool Next(ValidatedFrame& frame, int timeoutMs = 2000, bool skipNavigation = true) {
        Bytes report;
        counts.clear();
        // One deadline covers the whole call. Skipped Navigation messages and partial frames use
        // up the same time, so a steady stream of them does not extend the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Clamped at zero because poll treats a negative time-out as "wait forever". With zero
            // it still picks up a report that is already queued.
            int n = Receive(report, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (n <= 0) {
                closed = n == 0;
                return false;
            }
            // An exception from the assembler leaves through here to the test. The assembler drops
            // its buffered bytes when frame validation throws, so a later call can start on a
            // fresh frame.
            bool complete = assembler_.Take(report, frame);
            counts.push_back(assembler_.LastCount());
            if (!complete) continue;
            if (skipNavigation && frame.messageId == sim::kMsgNavigation) {
                // Forget the skipped frame's reports, so that counts describes only the frame
                // handed back to the caller.
                counts.clear();
                continue;
            }
            return true;
        }
    }
    // The next frame must have this id; its payload is returned.
    Bytes Expect(uint16_t id, int timeoutMs = 2000) {
        // On a time-out or a close this records a failure, returns an empty payload and leaves
        // last unchanged. A frame with the wrong id also records a failure, but it is stored in
        // last and its payload is returned. Tests that index into the result assert its size first
        // where a short payload would matter.
        ValidatedFrame frame;
        if (!Next(frame, timeoutMs)) {
            ADD_FAILURE() << "No frame arrived where id 0x" << std::hex << id << " was expected.";
            return Bytes();
        }
        EXPECT_EQ(id, frame.messageId) << std::hex << "expected 0x" << id << ", got 0x" << frame.messageId;
        last = frame;
        return frame.payload;
    }

    std::string description;
    std::vector<size_t> counts;  // frame bytes per report of the last frame
    // Set by Expect and not by Next. Ack(last) therefore answers the latest frame that Expect
    // received.
    ValidatedFrame last{};
    // Updated when Next returns false: true if the receiver closed the connection, false if the
    // time ran out.
    bool closed = false;

private:
    // Owned by this object and closed in the destructor; -1 when the connection failed.
    int fd_;
    FrameAssembler assembler_;
    size_t outputLength_;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives each test its own bus directory and at most one plugged receiver. A test adjusts config_
// first, then calls Plug, then opens a client with Stream or a BusClient of its own. On teardown,
// any protocol violation the firmware recorded fails the test unless the test announced that it
// expects some, so even the tests of ordinary traffic check that the host side is well formed.
class SimulatedReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/qxsim-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(dir));
        bus_ = dir;
        config_.navigationInterval = milliseconds(0);
        // Short enough for resends to show up well inside the two-second default time-out. The
        // test of a download that is never acknowledged depends on it too: its 600 ms of silence
        // spans four of these intervals.
        config_.resendInterval = milliseconds(150);
    }
    void TearDown() override {
        if (receiver_ && !expectViolations_) {
            for (const Violation& v : receiver_->GetFirmware().Violations())
                ADD_FAILURE() << "Unexpected violation: " << v.text;
        }
        // The receiver must go before the directory does, because its socket lives there and rmdir
        // fails on a directory that is not empty.
        receiver_.reset();
        ::rmdir(bus_.c_str());
    }

    // The returned firmware belongs to the receiver and is valid only until the next Plug or
    // reset. Tests that plug in a loop fetch it again from receiver_.
    sim::Firmware& Plug(const sim::BusOptions& options = sim::BusOptions()) {
        receiver_.reset();  // unplugged before its successor takes the same name
        receiver_.reset(new sim::VirtualBusReceiver(bus_, "sim-test", config_, options));
        return receiver_->GetFirmware();
    }
    std::unique_ptr<BusClient> Stream() {
        // The client takes its report lengths from config_, the same values the receiver was
        // plugged with. Changing them between Plug and Stream would make the assembler throw on
        // the first report.
        std::unique_ptr<BusClient> c(new BusClient(receiver_->SocketPath(), "QXVBUS/1 STREAM",
                                                   config_.inputReportLength, config_.outputReportLength));
        EXPECT_TRUE(c->Connected());
        return c;
    }
    // The receiver took everything before this: a Version Request is answered next.
    void ExpectNothingPendingBefore(BusClient& c) {
        // Works as a fence. A stray frame sent earlier would be read first and fail the id check
        // in Expect, so no test has to wait out a time-out to show that nothing came. Navigation
        // messages are skipped on the way. The reply is acknowledged so that it is not left
        // outstanding for whatever the test does next.
        c.Send(sim::kMsgVersion);
        c.Expect(sim::kMsgVersion);
        c.Ack(c.last);
    }

    std::string bus_;
    sim::Config config_;
    std::unique_ptr<sim::VirtualBusReceiver> receiver_;
    // Must be set by a test that provokes violations on purpose; otherwise TearDown reports each
    // of them as a failure.
    bool expectViolations_ = false;
};

TEST_F(SimulatedReceiverTest, EveryHelloIsAnsweredWithTheDescription) {
    config_.identity.manufacturer = "Vantrel";
    config_.identity.serial = "QX777";
    config_.inputReportLength = 33;
    Plug();
    for (const char* hello : {"QXVBUS/1 CONTROL", "QXVBUS/1 STREAM", "QXVBUS/1 PROBE"}) {
        BusClient c(receiver_->SocketPath(), hello);
        std::vector<std::string> lines = Lines(c.description);
        ASSERT_GE(lines.size(), 4u) << hello;
        EXPECT_EQ("QXVBUS/1 OK", lines[0]);
        EXPECT_EQ("instance=HID\\VID_2E4C&PID_0A51\\sim-test", lines[1]);
        EXPECT_EQ("input=33", lines[2]);
        EXPECT_EQ("output=65", lines[3]);
        // The newline on both sides pins the whole line, so a longer value or a key that merely
        // ends in the same word would not match.
        EXPECT_NE(std::string::npos, c.description.find("\nmanufacturer=Vantrel\n"));
        EXPECT_NE(std::string::npos, c.description.find("\nproduct=QX 320\n"));
        EXPECT_NE(std::string::npos, c.description.find("\nserial=QX777\n"));
    }
    static_assert(QX_RECEIVER_VENDOR_ID == 0x2E4C && QX_RECEIVER_PRODUCT_ID == 0x0A51,
                  "the expected instance id above assumes the default receiver ids");
}

TEST_F(SimulatedReceiverTest, StringsTheReceiverLacksAreLeftOut) {
    sim::BusOptions options;
    // Only the product is filled in here, so the description must omit the manufacturer and serial
    // lines altogether instead of printing them with empty values.
    sim::HidStrings strings;
    strings.product = "QX Receiver";
    options.strings = strings;
    Plug(options);
    BusClient c(receiver_->SocketPath(), "QXVBUS/1 PROBE");
    EXPECT_EQ(std::string::npos, c.description.find("manufacturer="));
    EXPECT_EQ(std::string::npos, c.description.find("serial="));
    EXPECT_NE(std::string::npos, c.description.find("\nproduct=QX Receiver\n"));
}

TEST_F(SimulatedReceiverTest, BufferRequestsAreAcceptedOrRefusedAsConfigured) {
    Plug();
    BusClient c(receiver_->SocketPath(), "QXVBUS/1 CONTROL");
    c.SendText("QXVBUS/1 BUFFERS 64");
    EXPECT_EQ("QXVBUS/1 OK", c.ReceiveText());
    c.SendText("QXVBUS/1 BUFFERS many");
    EXPECT_EQ("QXVBUS/1 REFUSED", c.ReceiveText());
    // Takes effect on a connection that is already open: the same request that was accepted above
    // is now refused.
    receiver_->SetAcceptBuffers(false);
    c.SendText("QXVBUS/1 BUFFERS 64");
    EXPECT_EQ("QXVBUS/1 REFUSED", c.ReceiveText());
}

TEST_F(SimulatedReceiverTest, AnUnknownHelloIsClosed) {
    Plug();
    BusClient c(receiver_->SocketPath(), "HELLO");
    EXPECT_TRUE(c.description.empty());
    Bytes datagram;
    // The constructor has already seen the close once. End of stream persists on the socket, so a
    // second read returns 0 again, which tells a closed connection from a silent one (-1).
    EXPECT_EQ(0, c.Receive(datagram, 2000));
}

TEST_F(SimulatedReceiverTest, VersionRequestIsAnsweredWithTheConfiguredIdentity) {
    config_.identity.manufacturer = std::string(40, 'M');  // longer than its 32-byte field
    config_.identity.modelName = "QX 320";
    config_.identity.firmwareVersion = "2.5.127424";
    config_.identity.fourth = "Fourth string";
    config_.identity.serial = "QX000999";
    Plug();
    auto c = Stream();
    for (int round = 0; round < 2; ++round) {  // each request is answered
        c->Send(sim::kMsgVersion);
        Bytes p = c->Expect(sim::kMsgVersion);
        ASSERT_EQ(180u, p.size());
        EXPECT_EQ(Bytes(4, 0), Bytes(p.begin(), p.begin() + 4));
        // A value that fills its field has no terminator: 32 of the 40 characters are kept and the
        // next field starts at once. The offsets add up as 4 + 32 + 32 + 32 + 48 + 16 + 16 = 180.
        EXPECT_EQ(std::string(32, 'M'), std::string(p.begin() + 4, p.begin() + 36));
        EXPECT_EQ("QX 320", Text(p, 36, 32));
        EXPECT_EQ("2.5.127424", Text(p, 68, 32));
        EXPECT_EQ("Fourth string", Text(p, 100, 48));
        EXPECT_EQ("QX000999", Text(p, 148, 16));
        EXPECT_EQ(Bytes(16, 0), Bytes(p.begin() + 164, p.end()));
        c->Ack(c->last);
    }
    EXPECT_EQ(2u, receiver_->GetFirmware().Stats().versionRequests);
}

// Each input report spends three bytes on the report id, marker and count, so 65 bytes carry 62 of
// the frame and 20 bytes carry 17. The third case caps the load at 5 bytes through a fault setting
// while the report keeps its full length.
TEST_F(SimulatedReceiverTest, FramesAreSplitAcrossInputReportsOfTheConfiguredLength) {
    struct Case {
        uint16_t inputLength;
        uint8_t marker;
        unsigned maxBytes;
        size_t perReport;
    } cases[] = {{65, 0x00, 0, 62}, {20, 0x20, 0, 17}, {65, 0x00, 5, 5}};
    for (const Case& k : cases) {
        config_.inputReportLength = k.inputLength;
        config_.marker = k.marker;
        config_.faults.maxFrameBytesPerReport = k.maxBytes;
        Plug();
        auto c = Stream();
        c->Send(sim::kMsgVersion);
        ASSERT_EQ(180u, c->Expect(sim::kMsgVersion).size()) << k.inputLength;  // checks every report's length
        // The 180-byte version payload plus 12 bytes of framing. Rounded up, that takes 4 reports
        // of 62 bytes, 12 of 17 or 39 of 5. The loop below leaves out the last report, which
        // carries only the remainder.
        size_t frameLength = 192;
        ASSERT_EQ((frameLength + k.perReport - 1) / k.perReport, c->counts.size()) << k.inputLength;
        for (size_t i = 0; i + 1 < c->counts.size(); ++i) EXPECT_EQ(k.perReport, c->counts[i]);
        c->Ack(c->last);
    }
}

TEST_F(SimulatedReceiverTest, InputWaypointIsAcknowledgedStoredAndCompleted) {
    Plug();
    auto c = Stream();
    HostWaypoint w;
    EncodedFrame sent = c->Send(sim::kMsgInputWaypoint, InputWaypoint(w));
    EXPECT_EQ(TransferAck(sim::kMsgInputWaypoint, sent.payloadChecksum), c->Expect(sim::kMsgTransferAck));
    EXPECT_EQ(Bytes{1}, c->Expect(sim::kMsgTransferComplete));

    std::vector<sim::StoredWaypoint> stored = receiver_->GetFirmware().Waypoints();
    ASSERT_EQ(1u, stored.size());
    const sim::StoredWaypoint& s = stored[0];
    EXPECT_EQ("GC12345", s.label);
    EXPECT_EQ("Under the bridge.", s.comment);
    // One unit of 1e-8 radian is about 5.7e-7 degrees, so the tolerance covers a coordinate that
    // is a whole unit off through truncation.
    EXPECT_NEAR(47.5, s.LatitudeDegrees(), 1e-6);
    EXPECT_NEAR(-3.0, s.LongitudeDegrees(), 1e-6);
    EXPECT_EQ(-12, s.elevation);
    EXPECT_EQ(161, s.symbol);
    EXPECT_EQ(124, s.time.yearSince1900);
    EXPECT_EQ(7, s.time.month);
    EXPECT_EQ(14, s.time.day);
    EXPECT_EQ(9, s.time.hour);
    EXPECT_EQ(30, s.time.minute);
    EXPECT_EQ(5, s.time.second);
}

TEST_F(SimulatedReceiverTest, ResentInputWaypointIsAcknowledgedAgainButStoredOnce) {
    Plug();
    auto c = Stream();
    HostWaypoint w;
    EncodedFrame first = c->Send(sim::kMsgInputWaypoint, InputWaypoint(w));
    c->Expect(sim::kMsgTransferAck);
    c->Expect(sim::kMsgTransferComplete);
    c->Send(sim::kMsgInputWaypoint, InputWaypoint(w));  // the host missed the acknowledgement
    // The repeat has the same bytes and so the same checksum. The receiver has to acknowledge it,
    // or the host would go on resending, but it must not store the waypoint or give a verdict a
    // second time.
    EXPECT_EQ(TransferAck(sim::kMsgInputWaypoint, first.payloadChecksum), c->Expect(sim::kMsgTransferAck));
    ExpectNothingPendingBefore(*c);  // no second Transfer Complete
    EXPECT_EQ(1u, receiver_->GetFirmware().Waypoints().size());
    EXPECT_EQ(1u, receiver_->GetFirmware().Stats().resentRequests);
}

TEST_F(SimulatedReceiverTest, LongCommentIsReassembledFromInputCommentChunks) {
    // 1700 characters make chunks of 799, 799 and 102. A different letter in each would expose
    // chunks that were swapped or lost when the comment is put back together.
    const std::string comment = std::string(799, 'a') + std::string(799, 'b') + std::string(102, 'c');
    // The waypoint can announce a chunked comment in two ways: with 0xFFFF, or with the real
    // length including the terminator, here 1701. Both must lead to the same stored comment.
    for (uint16_t field : {uint16_t(0xFFFF), uint16_t(comment.size() + 1)}) {
        Plug();
        auto c = Stream();
        HostWaypoint w;
        w.commentField = field;
        c->Send(sim::kMsgInputWaypoint, InputWaypoint(w));
        c->Expect(sim::kMsgTransferAck);
        // Input Comment chunks count from 1, so chunk k starts at character (k - 1) * 799; the
        // third starts at 1598 and takes the 102 that are left. Output Comment chunks in the
        // download test count from 0.
        for (uint16_t k = 1; k <= 3; ++k) {
            EncodedFrame chunk = c->Send(sim::kMsgInputComment,
                                         InputComment(k, 3, w.label, comment.substr((k - 1) * 799u, 799)));
            // Acknowledged one by one, and no verdict before the last chunk.
            EXPECT_EQ(TransferAck(sim::kMsgInputComment, chunk.payloadChecksum), c->Expect(sim::kMsgTransferAck))
                << field;
        }
        EXPECT_EQ(Bytes{1}, c->Expect(sim::kMsgTransferComplete));
        std::vector<sim::StoredWaypoint> stored = receiver_->GetFirmware().Waypoints();
        ASSERT_EQ(1u, stored.size());
        EXPECT_EQ(comment, stored[0].comment);
    }
}

TEST_F(SimulatedReceiverTest, BadCommentChunkNumberingIsRecordedAndNothingStored) {
    expectViolations_ = true;
    // Each case breaks one condition for accepting a chunk: it must be the next in order, carry
    // the label of the waiting waypoint, and have a waypoint waiting at all. Exactly one violation
    // must result, and the half-announced waypoint must not be stored.
    struct Case {
        const char* name;
        bool announce;  // an Input Waypoint announcing chunks comes first
        uint16_t chunk;
        const char* label;
    } cases[] = {{"chunk out of order", true, 2, "GC12345"},
                 {"chunk for another waypoint", true, 1, "OTHER"},
                 {"no waypoint waiting", false, 1, "GC12345"}};
    for (const Case& k : cases) {
        Plug();
        auto c = Stream();
        HostWaypoint w;
        w.commentField = 0xFFFF;
        if (k.announce) {
            c->Send(sim::kMsgInputWaypoint, InputWaypoint(w));
            c->Expect(sim::kMsgTransferAck);
        }
        c->Send(sim::kMsgInputComment, InputComment(k.chunk, 2, k.label, std::string(799, 'x')));
        c->Expect(sim::kMsgTransferAck);  // every Input Comment is acknowledged
        ExpectNothingPendingBefore(*c);
        std::vector<Violation> violations = receiver_->GetFirmware().Violations();
        ASSERT_EQ(1u, violations.size()) << k.name;
        EXPECT_EQ(Violation::CommentChunk, violations[0].kind) << k.name;
        EXPECT_TRUE(receiver_->GetFirmware().Waypoints().empty()) << k.name;
    }
}

TEST_F(SimulatedReceiverTest, TransferErrorWhenMemoryIsFullOrTheLabelIsRefused) {
    // With room for one waypoint, FIRST fills the memory. BADNAME arrives while it is still full
    // and must get the label error, so the label check takes precedence over the capacity check.
    config_.capacity = 1;
    config_.refusedLabels.insert("BADNAME");
    Plug();
    auto c = Stream();
    struct Step {
        const char* label;
        Bytes verdict;  // Transfer Complete payload, or empty for a Transfer Error
        uint8_t code;
        const char* text;
    } steps[] = {
        {"FIRST", Bytes{1}, 0, ""},
        {"SECOND", Bytes(), sim::kErrorMemoryFull, "The receiver's waypoint memory is full."},
        {"BADNAME", Bytes(), sim::kErrorLabelRefused, "The receiver refuses the waypoint label \"BADNAME\"."},
        {"FIRST", Bytes{1}, 0, ""},  // the same name replaces, so it still fits
    };
    uint32_t position = 0;
    for (const Step& s : steps) {
        HostWaypoint w;
        w.label = s.label;
        // A new position in each step makes the second FIRST differ in its bytes from the first
        // one, so it is a replacement and not an exact repeat of an earlier message.
        w.position = ++position;
        w.total = 4;
        c->Send(sim::kMsgInputWaypoint, InputWaypoint(w));
        c->Expect(sim::kMsgTransferAck);
        if (!s.verdict.empty()) {
            EXPECT_EQ(s.verdict, c->Expect(sim::kMsgTransferComplete)) << s.label;
            continue;
        }
        Bytes p = c->Expect(sim::kMsgTransferError);
        // One byte of error code followed by a 128-byte text field.
        ASSERT_EQ(129u, p.size());
        EXPECT_EQ(s.code, p[0]) << s.label;
        EXPECT_EQ(s.text, Text(p, 1, 128));
    }
    EXPECT_EQ(1u, receiver_->GetFirmware().Waypoints().size());
}

// Adds two stored waypoints to the fixture: one whose comment fits inside its Output Waypoint, and
// one whose 1000 characters need two chunks, 799 and 201.
class DownloadTest : public SimulatedReceiverTest {
protected:
    void Preload(sim::Firmware& fw) {
        sim::StoredWaypoint a;
        a.label = "ALPHA";
        a.comment = "short";
        a.latitude = 82903139;
        a.elevation = -5;
        a.symbol = 7;
        a.time.yearSince1900 = 123;
        a.time.month = 12;
        fw.StoreWaypoint(a);
        sim::StoredWaypoint b;
        b.label = "BRAVO";
        b.comment = std::string(799, 'x') + std::string(201, 'y');
        fw.StoreWaypoint(b);
    }
};

TEST_F(DownloadTest, WaypointRequestSendsEachMessageAfterTheAckOfTheOneBefore) {
    sim::Firmware& fw = Plug();
    Preload(fw);
    auto c = Stream();
    EncodedFrame request = c->Send(sim::kMsgWaypointRequest, WaypointRequestAll(true));
    EXPECT_EQ(TransferAck(sim::kMsgWaypointRequest, request.payloadChecksum), c->Expect(sim::kMsgTransferAck));

    Bytes a = c->Expect(sim::kMsgOutputWaypoint);
    ASSERT_GE(a.size(), 31u);
    EXPECT_EQ(2u, U32(a, 0));
    EXPECT_EQ(1u, U32(a, 4));
    EXPECT_EQ(123, a[8]);
    EXPECT_EQ(12, a[9]);
    // The fixed fields end at offset 27. A counted label follows: its length at 28 is 6 for
    // "ALPHA" plus the terminator, its text starts at 29, and so the comment length sits at 35 and
    // the comment at 37. These later offsets hold only for labels of five characters.
    EXPECT_EQ(82903139u, U32(a, 14));
    EXPECT_EQ(static_cast<uint32_t>(-5), U32(a, 22));
    EXPECT_EQ(7, a[27]);
    EXPECT_EQ(6, a[28]);
    EXPECT_EQ("ALPHA", Text(a, 29, 6));
    EXPECT_EQ(6, U16(a, 35));
    EXPECT_EQ("short", Text(a, 37, 6));
    uint16_t firstChecksum = c->last.payloadChecksum;

    // Unacknowledged, the same message comes again rather than the next one.
    EXPECT_EQ(a, c->Expect(sim::kMsgOutputWaypoint));
    EXPECT_EQ(firstChecksum, c->last.payloadChecksum);
    c->Ack(c->last);

    Bytes b = c->Expect(sim::kMsgOutputWaypoint);
    ASSERT_GE(b.size(), 31u);
    EXPECT_EQ(2u, U32(b, 4));
    EXPECT_EQ("BRAVO", Text(b, 29, 6));
    // Read as signed so that zero and any value with the top bit set both pass; 0xFFFF, for
    // example, becomes -1. A positive value would mean an inline comment.
    EXPECT_LE(static_cast<int16_t>(U16(b, 35)), 0);  // the comment follows
    c->Ack(c->last);
    std::string comment;
    for (uint16_t k = 0; k < 2; ++k) {
        Bytes p = c->Expect(sim::kMsgOutputComment);
        ASSERT_GE(p.size(), 9u);
        EXPECT_EQ(k, U16(p, 0));
        EXPECT_EQ(2u, U16(p, 2));
        EXPECT_EQ("BRAVO", Text(p, 5, p[4]));
        // The comment length comes right after the counted label: for "BRAVO" p[4] is 6, so it
        // sits at offset 11 and the text at 13. The length must account for every byte left in the
        // payload.
        size_t textAt = 5 + p[4];
        EXPECT_EQ(p.size() - textAt - 2, U16(p, textAt));
        comment += Text(p, textAt + 2, p.size());
        c->Ack(c->last);
    }
    EXPECT_EQ(std::string(799, 'x') + std::string(201, 'y'), comment);
    EXPECT_EQ(Bytes{1}, c->Expect(sim::kMsgTransferComplete));
}

TEST_F(DownloadTest, NamedRequestWithoutContinuationGetsTheCommentInline) {
    sim::Firmware& fw = Plug();
    Preload(fw);
    auto c = Stream();
    c->Send(sim::kMsgWaypointRequest, WaypointRequestNamed("BRAVO", false));
    c->Expect(sim::kMsgTransferAck);
    Bytes b = c->Expect(sim::kMsgOutputWaypoint);
    EXPECT_EQ(1u, U32(b, 0));
    EXPECT_EQ(1u, U32(b, 4));
    // Without continuation the comment is cut to what fits inline: 799 characters plus the
    // terminator give 800, and the 201 y's are dropped. The next frame must be the verdict, with
    // no Output Comment in between.
    EXPECT_EQ(800, U16(b, 35));
    EXPECT_EQ(std::string(799, 'x'), Text(b, 37, b.size()));
    c->Ack(c->last);
    EXPECT_EQ(Bytes{1}, c->Expect(sim::kMsgTransferComplete));

    c->Send(sim::kMsgWaypointRequest, WaypointRequestNamed("MISSING", true));
    c->Expect(sim::kMsgTransferAck);
    Bytes error = c->Expect(sim::kMsgTransferError);
    EXPECT_EQ(sim::kErrorNotFound, error[0]);
    EXPECT_EQ("The receiver has no waypoint named \"MISSING\".", Text(error, 1, 128));
}

TEST_F(DownloadTest, DownloadNeverAcknowledgedIsAbandonedAndRecorded) {
    expectViolations_ = true;
    sim::Firmware& fw = Plug();
    Preload(fw);
    auto c = Stream();
    c->Send(sim::kMsgWaypointRequest, WaypointRequestAll(true));
    c->Expect(sim::kMsgTransferAck);
    // The first send and two resends, none acknowledged. After the third the receiver gives up on
    // the whole download and records a single missing acknowledgement.
    for (int send = 0; send < 3; ++send) c->Expect(sim::kMsgOutputWaypoint);
    ValidatedFrame frame;
    EXPECT_FALSE(c->Next(frame, 600));  // neither a fourth send nor the next waypoint
    std::vector<Violation> violations = fw.Violations();
    ASSERT_EQ(1u, violations.size());
    EXPECT_EQ(Violation::MissingAck, violations[0].kind);
}

TEST_F(SimulatedReceiverTest, FileRequestIsAnsweredWithItsFileHeader) {
    sim::Firmware& fw = Plug();
    fw.AddFile("/GPX/Current.gpx", 4096);
    auto c = Stream();
    EncodedFrame request = c->Send(sim::kMsgFileRequest, FileRequest("/GPX/Current.gpx"));
    EXPECT_EQ(TransferAck(sim::kMsgFileRequest, request.payloadChecksum), c->Expect(sim::kMsgTransferAck));
    Bytes h = c->Expect(sim::kMsgOutputFileHeader);
    // Two 16-bit fields, the path length byte, 17 bytes of path with its terminator, and the
    // 32-bit size at offset 5 + 17 = 22. The request carries the same path with length 16 and no
    // terminator.
    ASSERT_EQ(5u + 17u + 4u, h.size());
    EXPECT_EQ(1u, U16(h, 0));
    EXPECT_EQ(1u, U16(h, 2));
    EXPECT_EQ(17, h[4]);
    EXPECT_EQ("/GPX/Current.gpx", Text(h, 5, 17));
    EXPECT_EQ(4096u, U32(h, 22));
    c->Ack(c->last);
    ExpectNothingPendingBefore(*c);
}

TEST_F(SimulatedReceiverTest, NamedWaypointCommandIsAcknowledgedAndTaken) {
    sim::Firmware& fw = Plug();
    auto c = Stream();
    // The payload has a fixed length and the name starts at offset 3. The zero fill terminates the
    // name, so only its seven characters need copying.
    Bytes command(67, 0);
    command[1] = 1;
    std::memcpy(command.data() + 3, "GC12345", 7);
    EncodedFrame sent = c->Send(sim::kMsgNamedWaypointCommand, command);
    EXPECT_EQ(TransferAck(sim::kMsgNamedWaypointCommand, sent.payloadChecksum), c->Expect(sim::kMsgTransferAck));
    ExpectNothingPendingBefore(*c);
    EXPECT_EQ("GC12345", fw.LastNamedCommand());
}

TEST_F(SimulatedReceiverTest, MalformedInputIsRecordedAsAViolation) {
    expectViolations_ = true;
    using Mutation = std::function<void(std::vector<Bytes>&)>;
    // The mutation works on finished reports, after the checksums were computed, so it damages
    // exactly one thing on the wire. The payload cases use no mutation: their frames are valid and
    // only the contents are wrong.
    struct Case {
        const char* name;
        Mutation mutate;
        Violation::Kind kind;
        bool acknowledged;  // the frame itself was sound, only its payload was not
        Bytes payload;
    };
    HostWaypoint badMonth;
    badMonth.time[1] = 13;
    // Dropping the last byte removes the comment's terminator while the length field still counts
    // it, so the payload is one byte shorter than its own fields claim.
    Bytes truncated = InputWaypoint(HostWaypoint());
    truncated.pop_back();
    auto none = [](std::vector<Bytes>&) {};
    // Indexes are 3 report bytes plus the offset in the frame, whose header is 8 bytes long.
    // Payload byte 41 lies inside the comment, and frame byte 6 is in the header checksum. The
    // payload is 57 bytes and the frame 69, so the trailer starts at byte 67, which is byte 67 -
    // 62 = 5 of the second report. A count of 64 exceeds the 62 bytes that a report can hold.
    std::vector<Case> cases = {
        {"payload checksum", [](std::vector<Bytes>& r) { r[0][3 + 8 + 41] ^= 0x01; }, Violation::PayloadChecksum,
         false, InputWaypoint(HostWaypoint())},
        {"header checksum", [](std::vector<Bytes>& r) { r[0][3 + 6] ^= 0x01; }, Violation::HeaderChecksum, false,
         InputWaypoint(HostWaypoint())},
        {"trailer", [](std::vector<Bytes>& r) { r[1][3 + 67 - 62] ^= 0x01; }, Violation::Trailer, false,
         InputWaypoint(HostWaypoint())},
        {"marker", [](std::vector<Bytes>& r) { r[0][1] = 0x20; }, Violation::PacketMarker, false,
         InputWaypoint(HostWaypoint())},
        {"report id", [](std::vector<Bytes>& r) { r[0][0] = 1; }, Violation::ReportId, false,
         InputWaypoint(HostWaypoint())},
        {"report length", [](std::vector<Bytes>& r) { r[0].pop_back(); }, Violation::ReportLength, false,
         Bytes(3, 0)},
        {"count", [](std::vector<Bytes>& r) { r[0][2] = 64; }, Violation::PacketCount, false,
         InputWaypoint(HostWaypoint())},
        {"month 13", none, Violation::FieldValue, true, InputWaypoint(badMonth)},
        {"payload length", none, Violation::PayloadLength, true, truncated},
    };
    Plug();
    auto c = Stream();
    // All cases share one connection, so each also shows that the receiver finds the start of the
    // next good frame after the bad input before it.
    for (const Case& k : cases) {
        receiver_->GetFirmware().ClearViolations();
        EncodedFrame frame = dmGantry::strata::EncodeFrame(sim::kMsgInputWaypoint, k.payload);
        std::vector<Bytes> reports = OutputReports(frame.bytes);
        k.mutate(reports);
        for (const Bytes& r : reports) c->SendRaw(r);
        if (k.acknowledged) c->Expect(sim::kMsgTransferAck);
        if (k.kind == Violation::FieldValue) c->Expect(sim::kMsgTransferComplete);  // stored as sent
        ExpectNothingPendingBefore(*c);
        // Only the first violation is compared, so further entries caused by the rest of a damaged
        // frame do not fail the case.
        std::vector<Violation> violations = receiver_->GetFirmware().Violations();
        ASSERT_FALSE(violations.empty()) << k.name;
        EXPECT_EQ(k.kind, violations[0].kind) << k.name << ": " << violations[0].text;
    }
}

TEST_F(SimulatedReceiverTest, UnknownMessageIsRecorded) {
    expectViolations_ = true;
    Plug();
    auto c = Stream();
    c->Send(0xB004, Bytes(4, 0));  // the encoder knows it, this receiver does not
    ExpectNothingPendingBefore(*c);
    std::vector<Violation> violations = receiver_->GetFirmware().Violations();
    ASSERT_EQ(1u, violations.size());
    EXPECT_EQ(Violation::UnknownMessage, violations[0].kind);
    EXPECT_EQ(0xB004, violations[0].messageId);
}

TEST_F(SimulatedReceiverTest, UnplugRemovesTheSocketAndClosesEveryConnection) {
    Plug();
    // Kept because the receiver is about to go away and the test still has to look at the path and
    // try to connect to it.
    std::string path = receiver_->SocketPath();
    auto stream = Stream();
    BusClient control(path, "QXVBUS/1 CONTROL");
    ASSERT_EQ(0, ::access(path.c_str(), F_OK));
    receiver_->Unplug();
    EXPECT_FALSE(receiver_->IsPlugged());
    EXPECT_NE(0, ::access(path.c_str(), F_OK));
    Bytes datagram;
    EXPECT_EQ(0, stream->Receive(datagram, 2000));
    EXPECT_EQ(0, control.Receive(datagram, 2000));
    EXPECT_EQ(-1, Connect(path));
    receiver_->Unplug();  // again: nothing left to do

    {
        sim::VirtualBusReceiver scoped(bus_, "scoped", config_);
        EXPECT_EQ(0, ::access(scoped.SocketPath().c_str(), F_OK));
    }
    EXPECT_NE(0, ::access((bus_ + "/scoped.qxr").c_str(), F_OK));
}

TEST_F(SimulatedReceiverTest, ItsNameAppearsOnlyOnceItListens) {
    // A library watching the bus looks as soon as a .qxr name shows up, so the name must never
    // stand for a socket that is bound but not yet listening: it may only be moved in.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The watch must exist before Plug, or the events to be checked would be missed. The
    // descriptor does not block, so the events must already be queued when Plug returns; otherwise
    // the read fails, the loop is skipped and the final comparison fails.
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, bus_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    Plug();
    std::vector<std::string> appeared;
    alignas(inotify_event) char buffer[4096];
    ssize_t length = ::read(watch, buffer, sizeof buffer);
    for (ssize_t offset = 0; offset < length;) {
        const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        std::string name = event->len ? event->name : "";
        appeared.push_back(std::string(event->mask & IN_MOVED_TO ? "moved in " : "created ") + name);
        // Events vary in size: a fixed header and then len bytes of name, padded with zeros.
        // Stepping by the header size alone would land inside the name.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    ::close(watch);
    EXPECT_EQ(std::vector<std::string>({"created sim-test.qxr.tmp", "moved in sim-test.qxr"}), appeared);
}

TEST_F(SimulatedReceiverTest, PluggingOverAStaleSocketReplacesIt) {
    Plug();
    std::string path = receiver_->SocketPath();
    // Removes the socket so that the bind below can take the path; binding to an existing name
    // fails.
    receiver_.reset();
    int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);  // bound, never listening: a dead receiver's
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(0, ::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    ::close(stale);
    // Closing a bound socket leaves its file behind, so the path exists but nobody answers there.
    // Plug must take it over, whereas the last check shows that a name held by a live receiver is
    // refused with an exception.
    Plug();
    BusClient c(path, "QXVBUS/1 PROBE");
    EXPECT_FALSE(c.description.empty());
    EXPECT_THROW(sim::VirtualBusReceiver(bus_, "sim-test", config_), std::runtime_error);
}

TEST_F(SimulatedReceiverTest, UnplugsItselfAfterTheGivenMessage) {
    config_.faults.unplugAfter.messageId = sim::kMsgInputWaypoint;
    // The first waypoint goes through normally. The second ends the connection before any
    // acknowledgement or verdict, and it is not stored, which is why the count at the end is still
    // one.
    config_.faults.unplugAfter.occurrence = 2;
    Plug();
    auto c = Stream();
    HostWaypoint w;
    c->Send(sim::kMsgInputWaypoint, InputWaypoint(w));
    c->Expect(sim::kMsgTransferAck);
    c->Expect(sim::kMsgTransferComplete);
    w.label = "SECOND";
    c->Send(sim::kMsgInputWaypoint, InputWaypoint(w));
    ValidatedFrame frame;
    EXPECT_FALSE(c->Next(frame));
    EXPECT_TRUE(c->closed);
    EXPECT_TRUE(receiver_->WaitUntilUnplugged(milliseconds(2000)));
    EXPECT_NE(0, ::access(receiver_->SocketPath().c_str(), F_OK));
    EXPECT_EQ(1u, receiver_->GetFirmware().Waypoints().size());
}

TEST_F(SimulatedReceiverTest, NavigationMessagesKeepComingEvenWhenItNeverAnswers) {
    config_.navigationInterval = milliseconds(50);
    config_.faults.neverAnswer = true;
    Plug();
    auto c = Stream();
    c->Send(sim::kMsgVersion);
    ValidatedFrame frame;
    for (int i = 0; i < 2; ++i) {
        // Passing false lets Navigation messages through. The last wait skips them again and must
        // run out its 300 ms although several arrive in that time, which works because Next keeps
        // a single deadline.
        ASSERT_TRUE(c->Next(frame, 2000, false));
        EXPECT_EQ(sim::kMsgNavigation, frame.messageId);
        EXPECT_EQ(24u, frame.payload.size());
    }
    EXPECT_FALSE(c->Next(frame, 300));  // and no Output Version among them
}

TEST_F(SimulatedReceiverTest, DroppedAcknowledgementsLeaveOnlyTheVerdict) {
    config_.faults.dropAcks = true;
    Plug();
    auto c = Stream();
    c->Send(sim::kMsgInputWaypoint, InputWaypoint(HostWaypoint()));
    EXPECT_EQ(Bytes{1}, c->Expect(sim::kMsgTransferComplete));
    EXPECT_EQ(1u, receiver_->GetFirmware().Waypoints().size());
}

TEST_F(SimulatedReceiverTest, CorruptedChecksumIsRejectedByTheHostsValidation) {
    config_.faults.corruptChecksums = 1;
    Plug();
    auto c = Stream();
    c->Send(sim::kMsgVersion);
    ValidatedFrame frame;
    // The frame validator throws inside the assembler, which clears its buffer first. The second
    // request can therefore be read on the same client without leftovers from the corrupted frame.
    EXPECT_THROW(c->Next(frame), std::runtime_error);
    c->Send(sim::kMsgVersion);  // only the first frame was corrupted
    c->Expect(sim::kMsgVersion);
    c->Ack(c->last);
}

TEST_F(SimulatedReceiverTest, UnsupportedMessageComesBeforeTheAnswer) {
    config_.faults.sendUnsupported = true;
    Plug();
    auto c = Stream();
    c->Send(sim::kMsgVersion);
    // The host does not acknowledge this message, and the version answer must still follow it.
    EXPECT_EQ(12u, c->Expect(sim::kMsgOutputTrackPoint).size());
    c->Expect(sim::kMsgVersion);
    c->Ack(c->last);
}

TEST_F(SimulatedReceiverTest, TransferErrorFaultAnswersEveryWaypoint) {
    config_.faults.transferErrorCode = 5;
    config_.faults.transferErrorText = "Memory card write failed.";
    Plug();
    auto c = Stream();
    c->Send(sim::kMsgInputWaypoint, InputWaypoint(HostWaypoint()));
    c->Expect(sim::kMsgTransferAck);
    Bytes p = c->Expect(sim::kMsgTransferError);
    EXPECT_EQ(5, p[0]);
    EXPECT_EQ("Memory card write failed.", Text(p, 1, 128));
    EXPECT_TRUE(receiver_->GetFirmware().Waypoints().empty());
}

TEST_F(SimulatedReceiverTest, StalledReceiverSendsNothingUntilItRecovers) {
    config_.navigationInterval = milliseconds(50);
    config_.faults.stallAfter.messageId = sim::kMsgInputWaypoint;
    sim::Firmware& fw = Plug();
    auto c = Stream();
    c->Send(sim::kMsgInputWaypoint, InputWaypoint(HostWaypoint()));
    ValidatedFrame frame;
    // Six Navigation intervals pass in this time, so silence here means that the stall holds back
    // unsolicited messages as well as answers.
    EXPECT_FALSE(c->Next(frame, 300, false));  // not even Navigation
    EXPECT_TRUE(fw.IsStalled());
    fw.SetStalled(false);
    // After recovery the first frame other than Navigation must answer this new request. The
    // waypoint that set off the stall is neither acknowledged late nor stored.
    ExpectNothingPendingBefore(*c);
    EXPECT_TRUE(fw.Waypoints().empty());
}

}  // namespace
