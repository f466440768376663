// What qxlink says on a terminal in place of the plugin core's page wording, and which lines of
// standard error it keeps.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LibraryTraceFilter.h"
#include "PluginDeviceObserver.h"
#include "TerminalWording.h"

namespace qxlink {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(TerminalWording, EveryCoreMessageSaysWhatToDoAndHowFarItReaches) {
    struct Case {
        std::string core;
        const char* says;
        FailureKind kind;
    } cases[] = {
        {qxplugin::kDeviceNotAvailableMessage, "The receiver is no longer available. Check that the receiver",
         FailureKind::ReceiverGone},
        {"No device found. Click the Help button to view troubleshooting tips.", "run 'qxlink list'",
         FailureKind::ReceiverGone},
        {"Transfer failed. Not connected to a device. Click the Help button to view troubleshooting tips.",
         "The geocache was not sent because no receiver is attached.", FailureKind::ReceiverGone},
        {"Error sending geocache to device. Please try again. Click the Help button to view troubleshooting tips.",
         "Error sending geocache to device. Please try again. Run 'qxlink send --dry-run'", FailureKind::Refused},
        {"The geocache transfer has timed out. Please try again.", "The geocache transfer has timed out.",
         FailureKind::Undelivered},
        {"Could not monitor waypoint transfer status.", "Could not monitor", FailureKind::Undelivered},
        {"The receiver's waypoint memory is full.", "memory is full.", FailureKind::ReceiverFull},
        {"The receiver refuses the waypoint label \"X\".", "refuses the waypoint label", FailureKind::Refused},
        {"", "The receiver refused the geocache without saying why.", FailureKind::Refused},
    };
    for (const Case& c : cases) {
        std::string said = ForTerminal(c.core, "geocache");
        EXPECT_THAT(said, HasSubstr(c.says)) << c.core;
        EXPECT_THAT(said, Not(HasSubstr("Help button"))) << c.core;
        EXPECT_THAT(said, EndsWith(".")) << c.core;
        EXPECT_EQ(KindOfFailure(c.core), c.kind) << c.core;
    }
}

TEST(LibraryTraceFilter, DropsTheProtocolDiagnosticsAndKeepsEverythingElse) {
    struct Line {
        const char* text;
        bool dropped;
    } lines[] = {
        {"StrataParser::ProcessTransferComplete() 1", true},
        {"Strata::ProcessWaypoint(): Unknown month code [13]", true},
        {"qxlink: GC1 (a.gpx, line 3): The receiver refuses the waypoint label \"GC1\".", false},
        {"StrataParser::ReadAsyncComplete() received a corrupted message (size=4):", true},
        {"Error: bad checksum", true},          // the report's second line
        {"[0x10] [0x02] [0x03] [0x04] ", true},  // and its hex dump
        {"Error: a line of someone else", false},
        {"==1234==ERROR: AddressSanitizer: heap-use-after-free", false},
        {"terminate called after throwing an instance of 'std::logic_error'", false},
    };
    int following = 0;
    for (const Line& line : lines)
        EXPECT_EQ(LibraryTraceFilter::IsLibraryDiagnostic(line.text, following), line.dropped) << line.text;
}

}  // namespace
}  // namespace qxlink
