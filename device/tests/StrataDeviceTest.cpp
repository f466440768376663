/*
 * Drives a StrataDevice by feeding receiver frames to its parser and checks what comes out: the
 * model and waypoint limits chosen from the firmware text, the reports to the status sink, the
 * entries heard by transfer observers, and the requests queued for writing. The fixture connects
 * one device to a recording sink, and most tests identify the receiver first, because
 * CreateWaypoint throws until a known version has arrived. Stderr is captured around the fed
 * frames, and one test reads the captured text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "../../strata/tests/ParserTestSupport.h"
#include "FailureOf.h"
#include "MessageIds.h"
#include "Requests.h"
#include "StrataDevice.h"
#include "dmGantry/ContractErrors.h"

using namespace dmGantry;
using namespace dmGantry::strata;
using qxtest::Bytes;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Keeps the reports in the order they come, so a test can check both how many there were and which
// device each one named.
class RecordingSink : public DeviceStatusSink {
public:
    void ReportReady(const boost::shared_ptr<Device>& device) override {
        // Recorded before the throw, so a report that the sink refuses is counted as well.
        ready.push_back(device);
        if (throwOnReady) throw std::runtime_error("manager refused");
    }
    void ReportFailed(const boost::shared_ptr<Device>& device) override { failed.push_back(device); }

    std::vector<boost::shared_ptr<Device> > ready, failed;
    bool throwOnReady = false;
};

class DeviceTest : public testing::Test {
protected:
    DeviceTest() : device(new StrataDevice()) {
        device->SetSelfReference(boost::shared_ptr<Device>(device));
        device->SetStatusSink(&sink);
    }
    // The sink's vectors may hold the last references to the device, which would then be destroyed
    // while the sink itself is going away. Clearing the pointer first keeps the device from using
    // it.
    ~DeviceTest() override { device->SetStatusSink(nullptr); }

    // Feeds one version message and discards what is printed meanwhile. It must not be called
    // inside another capture, since googletest allows only one stderr capture at a time.
    void Identify(const std::string& firmware, const std::string& serial = "QX0001",
                  const std::string& manufacturer = "Vantrel", const std::string& model = "QX-20") {
        CaptureStderr();
        qxtest::Feed(device->GetParser(),
                     qxtest::ReceivedFrame(kVersion, qxtest::VersionPayload(firmware, serial, manufacturer, model)));
        GetCapturedStderr();
    }

    RecordingSink sink;
    boost::shared_ptr<StrataDevice> device;
};

using qxtest::FailureOf;

}  // namespace

// Builds 126693, 126694 and 126695 of 2.5 are neighbours, so a comparison that is off by one shows
// up: the received limit rises from 799 to 14999 at the second, the sending limit only at the
// third. The limits do not simply grow with the build, as 2.5.0 already has 14999 for both.
TEST_F(DeviceTest, FirmwareDecidesModelCommentLimitAndSymbols) {
    struct Case {
        const char* firmware;
        int32_t model;
        // The limit of a waypoint created for sending; the next field is that of one created for
        // received data.
        int32_t commentLimit;
        int32_t receivedCommentLimit;
        bool extendedSymbols;
    } cases[] = {
        {"1.9.3", 2, 399, 399, false},
        // Without comment continuation nothing over 799 bytes could be sent, so no more is
        // accepted for sending; what the receiver sends back is kept up to what it stores.
        {"2.4.0", 3, 799, 14999, false},
        {"2.5.126693", 3, 799, 799, true},
        {"2.5.126694", 3, 799, 14999, true},
        {"2.6.1", 3, 799, 799, true},
        {"2.6.200000", 3, 799, 14999, true},
        {"2.5.126695", 3, 14999, 14999, true},
        {"2.5.0", 3, 14999, 14999, true},
        // A build too large for 32 bits counts as the largest one, not as -1.
        {"2.5.4294967295", 3, 14999, 14999, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firmware);
        // This device gets no self reference and no sink: the version message alone has to set the
        // model and the limits.
        boost::shared_ptr<StrataDevice> fresh(new StrataDevice());
        CaptureStderr();
        qxtest::Feed(fresh->GetParser(), qxtest::VersionFrame(c.firmware));
        GetCapturedStderr();
        EXPECT_EQ(c.model, fresh->GetModel());
        boost::shared_ptr<Waypoint> waypoint = fresh->CreateWaypoint();
        const WaypointLimits& limits = *waypoint->GetLimits();
        EXPECT_EQ(32, limits.GetMaxLabelLength());
        EXPECT_TRUE(limits.SupportsComment());
        EXPECT_TRUE(limits.SupportsElevation());
        EXPECT_EQ(c.commentLimit, limits.GetMaxCommentLength());
        EXPECT_EQ(c.receivedCommentLimit, fresh->CreateReceivedWaypoint()->GetLimits()->GetMaxCommentLength());
        // The checks sit on the edges of the symbol ranges: 0 and 156 are supported by every
        // firmware listed, 157 and 180 only with extended symbols, and 181 by none.
        EXPECT_TRUE(limits.IsSymbolSupported(0));
        EXPECT_TRUE(limits.IsSymbolSupported(156));
        EXPECT_FALSE(limits.IsSymbolSupported(181));
        EXPECT_FALSE(limits.IsColorSupported(0));
        EXPECT_EQ(c.extendedSymbols, limits.IsSymbolSupported(157));
        EXPECT_EQ(c.extendedSymbols, limits.IsSymbolSupported(180));
        // Without extended symbols a higher number is replaced by a basic one, so 157 and 159
        // become 124 while 158 and 170 become 123. With them the number comes back unchanged.
        EXPECT_EQ(c.extendedSymbols ? 157 : 124, limits.MapSymbol(157));
        EXPECT_EQ(c.extendedSymbols ? 158 : 123, limits.MapSymbol(158));
        EXPECT_EQ(c.extendedSymbols ? 159 : 124, limits.MapSymbol(159));
        EXPECT_EQ(c.extendedSymbols ? 170 : 123, limits.MapSymbol(170));
        // Every waypoint gets its own copy of the limits and is writable.
        EXPECT_NE(waypoint, fresh->CreateWaypoint());
        EXPECT_NO_THROW(waypoint->SetLabel("x"));
    }
}

// Firmware 2.4.0 has different limits for the two directions. The two chunks join to 2000
// characters, which fits the 14999 allowed for received comments, while the same text set on a
// waypoint for sending is cut to 799.
TEST_F(DeviceTest, ReceivedCommentIsKeptWholeWhereOnlyInlineCommentsCanBeSent) {
    Identify("2.4.0");
    qxtest::RecordingObserver observer;
    device->AddTransferObserver(&observer);
    Bytes waypoint(29, 0);
    waypoint[9] = 1;  // January
    waypoint[10] = 1;
    // The label length counts its closing zero, so "W" takes 2.
    waypoint[28] = 2;
    waypoint.insert(waypoint.end(), {'W', 0, 0, 0});  // label "W", comment length 0: chunks follow
    const std::string first(1000, 'a'), second(1000, 'b');
    auto chunk = [](uint16_t number, const std::string& text) {
        Bytes payload = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), 2, 0, 2, 'W', 0};
        // The length counts the closing zero and goes low byte first: 1000 characters give 1001,
        // sent as 0xE9, 0x03.
        payload.push_back(static_cast<uint8_t>((text.size() + 1) & 0xFF));
        payload.push_back(static_cast<uint8_t>((text.size() + 1) >> 8));
        payload.insert(payload.end(), text.begin(), text.end());
        payload.push_back(0);
        return payload;
    };
    CaptureStderr();
    qxtest::Feed(device->GetParser(), qxtest::ReceivedFrame(kOutputWaypoint, waypoint));
    qxtest::Feed(device->GetParser(), qxtest::ReceivedFrame(kOutputComment, chunk(0, first)));
    qxtest::Feed(device->GetParser(), qxtest::ReceivedFrame(kOutputComment, chunk(1, second)));
    qxtest::Feed(device->GetParser(), qxtest::ReceivedFrame(kTransferComplete, {1}));
    GetCapturedStderr();
    // Four frames make two entries, and the first already carries the waypoint with both chunks
    // joined.
    ASSERT_EQ(2u, observer.entries.size());
    ASSERT_TRUE(observer.entries[0].waypoint);
    EXPECT_EQ(first + second, qxtest::Utf8(observer.entries[0].waypoint->GetComment()));
    // Sending to the same receiver still stops at what one Input Waypoint carries.
    boost::shared_ptr<Waypoint> outgoing = device->CreateWaypoint();
    // SetComment shortens text that is too long; it does not throw.
    outgoing->SetComment(icu::UnicodeString((first + second).c_str()));
    EXPECT_EQ(799, outgoing->GetComment().length());
    device->RemoveTransferObserver(&observer);
}

// The first identification stays in force: a later version message with other values changes
// neither the identity nor the model nor the limits. A 1.x firmware such as 1.9.3 gives model 2,
// yet after 1.2.3 the model is still 3.
TEST_F(DeviceTest, IdentificationReplacesIdentityAndReportsReadyOnce) {
    EXPECT_EQ(0, device->GetModel());
    Identify("2.5.127424", "SN-1", "Vantrel Inc", "QX-30");
    EXPECT_EQ("Vantrel Inc", qxtest::Utf8(device->GetManufacturer()));
    EXPECT_EQ("QX-30", qxtest::Utf8(device->GetModelName()));
    EXPECT_EQ("SN-1", qxtest::Utf8(device->GetSerialNumber()));
    EXPECT_EQ("2.5.127424", qxtest::Utf8(device->GetFirmwareVersion()));
    ASSERT_EQ(1u, sink.ready.size());
    EXPECT_EQ(device.get(), sink.ready[0].get());

    Identify("1.2.3", "SN-2", "Other", "QX-10");
    EXPECT_EQ(3, device->GetModel());
    EXPECT_EQ("SN-1", qxtest::Utf8(device->GetSerialNumber()));
    EXPECT_EQ("Vantrel Inc", qxtest::Utf8(device->GetManufacturer()));
    EXPECT_EQ("2.5.127424", qxtest::Utf8(device->GetFirmwareVersion()));
    EXPECT_EQ(14999, device->CreateWaypoint()->GetLimits()->GetMaxCommentLength());
    EXPECT_TRUE(device->CreateWaypoint()->GetLimits()->IsSymbolSupported(170));
    EXPECT_EQ(1u, sink.ready.size());
    // The repeat is counted as an answer, for a client asking whether the receiver still
    // answers, and reaches nobody else.
    EXPECT_EQ(2u, device->GetIdentificationAnswers());
    // The first argument is the number of answers already seen. With two counted, waiting for more
    // than one succeeds without any time allowed, while waiting for more than two runs out after
    // 50 ms.
    EXPECT_TRUE(device->WaitForIdentificationAnswer(1, boost::chrono::milliseconds(0)));
    EXPECT_FALSE(device->WaitForIdentificationAnswer(2, boost::chrono::milliseconds(50)));
}

// Major version 3 is reported ready like any other, but the model stays at 0, its value before
// identification, and CreateWaypoint fails with the same sentence as before.
TEST_F(DeviceTest, UnknownMajorVersionIsReadyButCannotCreateWaypoints) {
    const char* notInitialized = "A waypoint cannot be created until after the device has been fully initialized.";
    EXPECT_EQ(notInitialized, FailureOf<dbc::invariant_error>([&] { device->CreateWaypoint(); }));
    Identify("3.0.1");
    EXPECT_EQ(0, device->GetModel());
    EXPECT_EQ(1u, sink.ready.size());
    EXPECT_EQ(notInitialized, FailureOf<dbc::invariant_error>([&] { device->CreateWaypoint(); }));
}

// An exception from the sink is caught and printed, and the report counts as not delivered, so the
// next version message tries again. That leaves two entries, one refused and one accepted; the
// third message adds none.
TEST_F(DeviceTest, FailingReadyReportIsRepeatedWithTheNextVersionMessage) {
    sink.throwOnReady = true;
    CaptureStderr();
    qxtest::Feed(device->GetParser(), qxtest::VersionFrame("1.9.3"));
    EXPECT_THAT(GetCapturedStderr(), testing::HasSubstr("Error: manager refused\n"));
    sink.throwOnReady = false;
    Identify("1.9.3");
    EXPECT_EQ(2u, sink.ready.size());
    Identify("1.9.3");
    EXPECT_EQ(2u, sink.ready.size());
}

TEST_F(DeviceTest, VersionHeardBeforeTheSinkIsSetIsReportedWithTheNextOne) {
    // Another handle's request can be answered before the manager has set this object's sink.
    device->SetStatusSink(nullptr);
    Identify("2.5.0");
    EXPECT_TRUE(sink.ready.empty());
    // Identification does not depend on the sink: the model is set although nobody could be told.
    EXPECT_EQ(3, device->GetModel());
    device->SetStatusSink(&sink);
    Identify("2.5.0");
    ASSERT_EQ(1u, sink.ready.size());
    EXPECT_EQ(device.get(), sink.ready[0].get());
    Identify("2.5.0");
    EXPECT_EQ(1u, sink.ready.size());
}

// Ten failures in a row, with no frame between them, give exactly one report, even for a receiver
// that was never identified.
TEST_F(DeviceTest, TenTransportFailuresReportTheReceiverFailed) {
    for (int i = 0; i < 10; ++i) device->GetParser().ReadAsyncFailed(0, "timeout", 0);
    ASSERT_EQ(1u, sink.failed.size());
    EXPECT_EQ(device.get(), sink.failed[0].get());
}

// Adding and removing refuse null with the same sentence, although it speaks only of adding.
TEST_F(DeviceTest, NullTransferObserverIsRefused) {
    const char* message = "A QX Series device was given a NULL DeviceTransferObserver for adding.";
    EXPECT_EQ(message, FailureOf<dbc::precondition_error>([&] { device->AddTransferObserver(nullptr); }));
    EXPECT_EQ(message, FailureOf<dbc::precondition_error>([&] { device->RemoveTransferObserver(nullptr); }));
}

TEST_F(DeviceTest, ObserversHearTheReceiversTransfers) {
    qxtest::RecordingObserver observer, never;
    device->RemoveTransferObserver(&never);  // never added: nothing happens
    device->AddTransferObserver(&observer);
    Identify("2.5.0", "SN9");
    CaptureStderr();
    // No request has been queued yet, the one state in which VerdictLedger addresses a verdict to
    // every observer. Once something has been queued, a verdict that no request waits for reaches
    // nobody.
    qxtest::Feed(device->GetParser(), qxtest::ReceivedFrame(kTransferComplete, {3}));
    GetCapturedStderr();
    ASSERT_EQ(1u, observer.entries.size());
    EXPECT_EQ(3, observer.entries[0].completionStatus);
    EXPECT_EQ("SN9", qxtest::Utf8(observer.entries[0].serial));

    device->RemoveTransferObserver(&observer);
    CaptureStderr();
    qxtest::Feed(device->GetParser(), qxtest::ReceivedFrame(kTransferComplete, {3}));
    GetCapturedStderr();
    EXPECT_EQ(1u, observer.entries.size());
}

TEST_F(DeviceTest, ClientOperationsQueueTheirRequests) {
    Identify("2.5.0");
    qxtest::WriterHarness harness(device->GetParser());
    boost::shared_ptr<Waypoint> waypoint = device->CreateWaypoint();
    waypoint->SetLabel("CACHE");
    device->SendWaypoint(waypoint);
    device->IssueWaypointCommand(waypoint);
    device->IssueWaypointCommand();
    device->IssueWaypointCommand("NAMED");
    device->RequestWaypoint("ONE");
    device->RequestAllWaypoints();
    device->RequestFile("f");
    EXPECT_THROW(device->IssueWaypointCommand(boost::shared_ptr<Waypoint>()), dbc::precondition_error);

    // The records are read only after all seven have arrived, and a failed wait ends the test
    // before the indexes below could run past a shorter list.
    ASSERT_TRUE(harness.Writer().WaitForRecords(7));
    std::vector<WriteRequest> records = harness.Writer().Records();
    std::vector<Bytes> payloads;
    for (const WriteRequest& record : records) payloads.push_back(qxtest::PayloadOf(record));
    EXPECT_EQ(kInputWaypoint, records[0].messageId);
    // Byte 28 holds the label length with its closing zero, 6 for "CACHE", so length and label
    // together fill the seven bytes from 28 to 34.
    EXPECT_EQ(Bytes({6, 'C', 'A', 'C', 'H', 'E', 0}), Bytes(payloads[0].begin() + 28, payloads[0].begin() + 35));
    EXPECT_EQ(kNamedWaypointCommand, records[1].messageId);
    // Every form of the command comes down to a name: the label of the waypoint, an empty name
    // when no argument is given, or the text itself.
    EXPECT_EQ(NamedWaypointCommandPayload("CACHE"), payloads[1]);
    EXPECT_EQ(NamedWaypointCommandPayload(""), payloads[2]);
    EXPECT_EQ(NamedWaypointCommandPayload("NAMED"), payloads[3]);
    EXPECT_EQ(kWaypointRequest, records[4].messageId);
    EXPECT_EQ(WaypointRequestPayload("ONE", true), payloads[4]);
    EXPECT_EQ(AllWaypointsRequestPayload(true), payloads[5]);
    EXPECT_EQ(kFileRequest, records[6].messageId);
    EXPECT_EQ(FileRequestPayload("f"), payloads[6]);
}
