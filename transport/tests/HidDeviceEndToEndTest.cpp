/*
 * Drives a HidDevice against a simulated receiver and checks both ends: what the sink and the
 * transfer observers are told, and what the simulated firmware holds. Apart from the open-failure
 * test, each test builds a SimulatedChain, opens and starts it, and waits for ready before using
 * the device. A sim::Config passed to the chain injects faults or refusals. Results arrive
 * asynchronously, so a test registers its observer, makes the request, blocks until an event comes
 * in and only then reads what was recorded. Waypoints put into the firmware before the start feed
 * the downloads; sends are checked by reading the same store.
 */
#include <gtest/gtest.h>

#include "EndToEndSupport.h"
#include "dmGantry/ContractErrors.h"

namespace dmGantry {
namespace {

using testing_support::LongComment;
using testing_support::RecordingTransferObserver;
using testing_support::SimulatedChain;
using testing_support::Utf8;

// Builds the waypoint through the device's own factory. The position is fixed because the tests
// tell waypoints apart by label and comment alone. Both strings are taken as UTF-8, matching the
// Utf8() conversion used when comparing them.
boost::shared_ptr<Waypoint> MakeWaypoint(Device& device, const std::string& label, const std::string& comment) {
    boost::shared_ptr<Waypoint> waypoint = device.CreateWaypoint();
    waypoint->SetLabel(icu::UnicodeString::fromUTF8(label));
    waypoint->SetLatitude(47.5);
    waypoint->SetLongitude(8.25);
    waypoint->SetComment(icu::UnicodeString::fromUTF8(comment));
    return waypoint;
}

TEST(HidDeviceEndToEndTest, HandshakeIdentifiesTheSimulatedReceiver) {
    SimulatedChain chain;
    chain.OpenAndStart();
    ASSERT_TRUE(chain.sink.WaitForReady());

    // The wait shows only that ready was reported; the exact count also catches a second report.
    EXPECT_EQ(1, chain.sink.Ready());
    EXPECT_EQ(3, chain.device->GetModel());
    EXPECT_EQ("QX 320", Utf8(chain.device->GetModelName()));
    EXPECT_EQ("Vantrel", Utf8(chain.device->GetManufacturer()));
    EXPECT_EQ("QX000123", Utf8(chain.device->GetSerialNumber()));
    EXPECT_TRUE(chain.device->IsPresent());
    chain.ExpectNoViolations();
}

TEST(HidDeviceEndToEndTest, LongCommentArrivesWholeAndTheTransferCompletes) {
    SimulatedChain chain;  // firmware 2.5.127424 takes comments in chunks
    chain.OpenAndStart();
    ASSERT_TRUE(chain.sink.WaitForReady());
    RecordingTransferObserver observer;
    // Registered before the send, so that a quick verdict cannot arrive while nobody is listening.
    chain.device->AddTransferObserver(&observer);
    const std::string comment = LongComment(1000);
    chain.device->SendWaypoint(MakeWaypoint(*chain.device, "CACHE1", comment));
    ASSERT_TRUE(observer.WaitForEvent());
    // The observer is a local declared after chain and so is destroyed first; it has to be taken
    // off while both still exist.
    chain.device->RemoveTransferObserver(&observer);

    EXPECT_EQ(DeviceTransferEvent::TransferComplete, observer.Events()[0].kind);
    std::vector<sim::StoredWaypoint> stored = chain.simulator->GetFirmware().Waypoints();
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ("CACHE1", stored[0].label);
    // Comparing the whole text catches a chunk that is lost, doubled or out of order, while the
    // count of one above shows that the chunks did not become separate waypoints.
    EXPECT_EQ(comment, stored[0].comment);
    chain.ExpectNoViolations();
}

TEST(HidDeviceEndToEndTest, RefusedWaypointEndsInATransferErrorWithTheReceiversText) {
    sim::Config config;
    // Code and text are set in the simulator and must reach the observer's event unchanged, which
    // the checks on errorCode and errorInfo establish.
    config.faults.transferErrorCode = sim::kErrorLabelRefused;
    config.faults.transferErrorText = "The receiver refuses this label.";
    SimulatedChain chain(config);
    chain.OpenAndStart();
    ASSERT_TRUE(chain.sink.WaitForReady());
    RecordingTransferObserver observer;
    chain.device->AddTransferObserver(&observer);
    chain.device->SendWaypoint(MakeWaypoint(*chain.device, "REFUSED", "short"));
    ASSERT_TRUE(observer.WaitForEvent());
    chain.device->RemoveTransferObserver(&observer);

    RecordingTransferObserver::Event event = observer.Events()[0];
    EXPECT_EQ(DeviceTransferEvent::TransferError, event.kind);
    EXPECT_EQ(sim::kErrorLabelRefused, event.errorCode);
    EXPECT_EQ("The receiver refuses this label.", event.errorInfo);
    EXPECT_TRUE(chain.simulator->GetFirmware().Waypoints().empty());
}

TEST(HidDeviceEndToEndTest, AllWaypointsComeBackWithLongCommentsReassembled) {
    SimulatedChain chain;
    sim::StoredWaypoint first;
    first.label = "LONG";
    first.comment = LongComment(1500);
    // A negative value shows that the sign survives the transfer. It comes back as the
    // floating-point -12.0, which is exact, so plain equality is enough.
    first.elevation = -12;
    sim::StoredWaypoint second;
    second.label = "SHORT";
    second.comment = "near the bridge";
    chain.simulator->GetFirmware().StoreWaypoint(first);
    chain.simulator->GetFirmware().StoreWaypoint(second);
    chain.OpenAndStart();
    ASSERT_TRUE(chain.sink.WaitForReady());
    RecordingTransferObserver observer;
    chain.device->AddTransferObserver(&observer);
    chain.device->RequestAllWaypoints();
    ASSERT_TRUE(observer.WaitForEvent());
    chain.device->RemoveTransferObserver(&observer);

    EXPECT_EQ(DeviceTransferEvent::TransferComplete, observer.Events()[0].kind);
    // Keyed by label so that the order of arrival does not matter. A repeated label overwrites the
    // earlier entry, so the size counts distinct labels, not deliveries. It is asserted because
    // operator[] would add a null pointer for a missing label, and the checks dereference the
    // result.
    std::map<std::string, boost::shared_ptr<Waypoint> > received;
    for (const boost::shared_ptr<Waypoint>& waypoint : observer.Waypoints())
        received[Utf8(waypoint->GetLabel())] = waypoint;
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(first.comment, Utf8(received["LONG"]->GetComment()));
    EXPECT_EQ(-12.0, received["LONG"]->GetElevation());
    EXPECT_EQ("near the bridge", Utf8(received["SHORT"]->GetComment()));
    chain.ExpectNoViolations();
}

// A download asked for while a send still waits for its verdict (the receiver slow to store
// the waypoint, so both requests are acknowledged and waiting): each hears its own verdict,
// and the send's observer, still registered, does not hear the download's.
TEST(HidDeviceEndToEndTest, DownloadAskedForDuringASendHearsItsOwnTransferComplete) {
    sim::Config config;
    // The refusal depends on the label, so the send fails while the download of HOME can still
    // succeed in the same session.
    config.refusedLabels = {"REFUSED"};
    config.faults.holdVerdict = 1;
    config.faults.heldVerdictDelay = boost::chrono::milliseconds(1500);
    SimulatedChain chain(config);
    sim::StoredWaypoint stored;
    stored.label = "HOME";
    chain.simulator->GetFirmware().StoreWaypoint(stored);
    chain.OpenAndStart();
    ASSERT_TRUE(chain.sink.WaitForReady());
    RecordingTransferObserver send, download;
    chain.device->AddTransferObserver(&send);
    chain.device->SendWaypoint(MakeWaypoint(*chain.device, "REFUSED", "short"));
    // Added only after the send has been issued. Its event count of one below therefore also
    // requires that it does not hear the send's verdict.
    chain.device->AddTransferObserver(&download);
    chain.device->RequestAllWaypoints();
    // Only the download is waited for. The send's error must already be in by then, because the
    // size check on its events does not wait.
    ASSERT_TRUE(download.WaitForEvent());
    chain.device->RemoveTransferObserver(&download);
    chain.device->RemoveTransferObserver(&send);

    ASSERT_EQ(1u, send.Events().size());
    EXPECT_EQ(DeviceTransferEvent::TransferError, send.Events()[0].kind);
    EXPECT_EQ("The receiver refuses the waypoint label \"REFUSED\".", send.Events()[0].errorInfo);
    ASSERT_EQ(1u, download.Events().size());
    EXPECT_EQ(DeviceTransferEvent::TransferComplete, download.Events()[0].kind);
    ASSERT_EQ(1u, download.Waypoints().size());
    EXPECT_EQ("HOME", Utf8(download.Waypoints()[0]->GetLabel()));
    chain.ExpectNoViolations();
}

TEST(HidDeviceEndToEndTest, FramesSplitOddlyAcrossReportsAreReassembled) {
    sim::Config config;
    config.marker = 0x20;
    config.faults.maxFrameBytesPerReport = 13;  // headers, payloads and trailers cut mid-field
    SimulatedChain chain(config);
    sim::StoredWaypoint stored;
    stored.label = "SPLIT";
    // If the comment takes 900 bytes, it alone needs 70 reports: 69 full ones carry 69 * 13 = 897
    // bytes, and the last 3 need one more.
    stored.comment = LongComment(900);
    chain.simulator->GetFirmware().StoreWaypoint(stored);
    chain.OpenAndStart();
    ASSERT_TRUE(chain.sink.WaitForReady());
    RecordingTransferObserver observer;
    chain.device->AddTransferObserver(&observer);
    chain.device->RequestAllWaypoints();
    ASSERT_TRUE(observer.WaitForEvent());
    chain.device->RemoveTransferObserver(&observer);

    EXPECT_EQ(DeviceTransferEvent::TransferComplete, observer.Events()[0].kind);
    ASSERT_EQ(1u, observer.Waypoints().size());
    EXPECT_EQ(stored.comment, Utf8(observer.Waypoints()[0]->GetComment()));
    chain.ExpectNoViolations();
}

TEST(HidDeviceEndToEndTest, ReceiverUnpluggedMidTransferIsReportedFailed) {
    sim::Config config;
    // Tying the unplug to the waypoint message lets the handshake finish first, so the loss falls
    // inside the transfer.
    config.faults.unplugAfter.messageId = sim::kMsgInputWaypoint;
    SimulatedChain chain(config);
    chain.OpenAndStart();
    ASSERT_TRUE(chain.sink.WaitForReady());
    chain.device->SendWaypoint(MakeWaypoint(*chain.device, "GONE", "short"));
    // Waiting on the simulator's side makes sure the receiver is gone before presence is read.
    // Presence must then be false without waiting for the failure to be declared.
    ASSERT_TRUE(chain.simulator->WaitUntilUnplugged(boost::chrono::seconds(10)));
    EXPECT_FALSE(chain.device->IsPresent());
    // Ten failed reads and writes in a row, each of them blocking, declare it failed.
    ASSERT_TRUE(chain.sink.WaitForFailed(std::chrono::seconds(20)));
    EXPECT_EQ(1, chain.sink.Failed());
    EXPECT_TRUE(chain.simulator->GetFirmware().Waypoints().empty());
}

// Its receiver speaks the Unix-domain form of the bus, which the Windows build does not have.
#if !defined(_WIN32)
TEST(HidDeviceEndToEndTest, OpenFailsForAnUnopenablePathAndForAZeroOutputLength) {
    testing_support::BusDirectory bus;
    // This receiver answers with a zero output length, so opening it gets past the handle and
    // fails on the length check. Nothing creates missing.qxr, so that case fails at the handle.
    testing_support::TestReceiver zeroOutput(
        bus, "zero.qxr", "QXVBUS/1 OK\ninstance=HID\\VID_2E4C&PID_0A51\\zero\ninput=65\noutput=0");
    std::unique_ptr<platform::HidPlatform> hid = platform::CreateVirtualBusPlatform(bus.Path());
    struct Case {
        std::string path;
        const char* message;
    } cases[] = {
        {bus.File("missing.qxr"), "A handle to an QX series device could not be created."},
        {zeroOutput.Path(), "Unexpected output report byte length for a QX series device."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh device for each case keeps one failed open from affecting the next.
        HidDevice device(*hid);
        try {
            device.Open(icu::UnicodeString::fromUTF8(c.path));
            ADD_FAILURE() << "Open succeeded";
        } catch (const dbc::postcondition_error& error) {
            // Both cases throw the same type, so only the message shows which check stopped the
            // open.
            EXPECT_STREQ(c.message, error.what());
        }
    }
}
#endif

TEST(HidDeviceEndToEndTest, UnpluggedReceiverIsNoLongerPresent) {
    SimulatedChain chain;
    chain.OpenAndStart();
    ASSERT_TRUE(chain.sink.WaitForReady());
    // Presence is confirmed first, so the later false can be put down to the unplug. No wait
    // follows Unplug(): an idle device must notice the loss without a failed transfer.
    EXPECT_TRUE(chain.device->IsPresent());
    chain.simulator->Unplug();
    EXPECT_FALSE(chain.device->IsPresent());
}

}  // namespace
}  // namespace dmGantry
