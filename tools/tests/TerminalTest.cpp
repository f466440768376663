// What qxlink says on a terminal in place of the plugin core's page wording, and which lines of
// standard error it keeps.
#include <fcntl.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#endif

#include <cstdio>
#include <iostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LibraryTraceFilter.h"
#include "ProgressTerminal.h"
#include "PluginDeviceObserver.h"
#include "TerminalWording.h"

namespace qxlink {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Each row goes through two separate functions: ForTerminal has to give the terminal wording,
// KindOfFailure the class of the failure.
TEST(TerminalWording, EveryCoreMessageSaysWhatToDoAndHowFarItReaches) {
    using Core = qxplugin::FailureKind;
    struct Case {
        Core coreKind;
        std::string core;
        // Only a fragment of the expected sentence, matched case-sensitively, so the words around
        // it may change without breaking the row.
        const char* says;
        FailureKind kind;
    } cases[] = {
        {Core::DeviceNotAvailable, qxplugin::kDeviceNotAvailableMessage,
         "The receiver is no longer available. Check that the receiver", FailureKind::ReceiverGone},
        {Core::NoDeviceFound, "No device found. Click the Help button to view troubleshooting tips.",
         "run 'qxlink list'", FailureKind::ReceiverGone},
        {Core::NotConnected,
         "Transfer failed. Not connected to a device. Click the Help button to view troubleshooting tips.",
         "The geocache was not sent because no receiver is attached.", FailureKind::ReceiverGone},
        {Core::SendingFailed,
         "Error sending geocache to device. Please try again. Click the Help button to view troubleshooting tips.",
         "Error sending geocache to device. Please try again. Run 'qxlink send --dry-run'", FailureKind::Refused},
        {Core::TimedOut, "The geocache transfer has timed out. Please try again.",
         "The geocache transfer has timed out.", FailureKind::Undelivered},
        {Core::CouldNotMonitor, "Could not monitor waypoint transfer status.", "Could not monitor",
         FailureKind::Undelivered},
        {Core::ReceiverRefused, "The receiver's waypoint memory is full.", "memory is full.",
         FailureKind::ReceiverFull},
        {Core::ReceiverRefused, "The receiver refuses the waypoint label \"X\".", "refuses the waypoint label",
         FailureKind::Refused},
        {Core::ReceiverRefused, "", "The receiver refused the geocache without saying why.", FailureKind::Refused},
        // The kind decides, not the words: a receiver that happens to say "timed out" refused.
        {Core::ReceiverRefused, "The geocache transfer has timed out.", "timed out", FailureKind::Refused},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The streamed core
    // text tells which row failed; for the row with the empty message it adds nothing.
    for (const Case& c : cases) {
        std::string said = ForTerminal(c.coreKind, c.core, "geocache");
        EXPECT_THAT(said, HasSubstr(c.says)) << c.core;
        EXPECT_THAT(said, Not(HasSubstr("Help button"))) << c.core;
        EXPECT_THAT(said, EndsWith(".")) << c.core;
        // Judged from the core's own text, not from the reworded one. The text still counts within
        // one kind: ReceiverRefused with "memory is full" must give ReceiverFull, while the other
        // ReceiverRefused rows, the empty one included, must give Refused.
        EXPECT_EQ(KindOfFailure(c.coreKind, c.core), c.kind) << c.core;
    }
}

// The rows form one sequence, so their order matters. "Error: bad checksum" has to go because it
// follows the corrupted-message report; a later line that also starts with "Error:" has to stay.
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
    // Declared outside the loop so that every call gets the same variable; resetting it per line
    // would cut a report's later lines off from its first.
    int following = 0;
    for (const Line& line : lines)
        EXPECT_EQ(LibraryTraceFilter::IsLibraryDiagnostic(line.text, following), line.dropped) << line.text;
}

// The filter in place of standard error: what reaches the real one, in order.
TEST(LibraryTraceFilter, PassesEverythingButTheDiagnosticsThroughInOrder) {
    // The process id keeps test processes that run at the same time from sharing a file.
    std::string path = ::testing::TempDir() + "stderr_" + std::to_string(::getpid());
    // Opened for reading too, because the test reads the result back through this same descriptor.
    int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    // Anything still buffered must reach the real standard error before the descriptor is pointed
    // at the file, or it would turn up in the comparison.
    std::fflush(stderr);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    {
        // Built only after the redirection, so the standard error it stands in for is the file,
        // and destroyed before the real one is restored.
        LibraryTraceFilter filter;
        std::fputs("qxlink: one.\n", stderr);
        std::fputs("StrataParser::ProcessTransferAck() 1\n", stderr);
        // Progress text has no line end, so the diagnostic written next continues the same line of
        // the stream. The text must survive and the diagnostic must not.
        std::fputs("\r\033[Kprogress 1", stderr);
        std::fflush(stderr);
        std::fputs("StrataParser::ProcessOutputWaypoint() 2\n", stderr);
        // A whole three-line report in a single call: all of it has to go, including the "Error:"
        // line.
        std::fputs("StrataParser::ReadAsyncComplete() received a corrupted message (size=1):\nError: bad\n[0x01] \n",
                   stderr);
        std::cerr << "\r\033[Kqxlink: two.\n";
        // Starts like a report's second line, but the report above is already complete, so it is
        // kept.
        std::fputs("Error: not the library's", stderr);  // no line end before the filter goes
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The rewind below is needed because duplicated descriptors share one file offset, which the
    // writes left at the end.
    std::string seen;
    char buffer[512];
    ::lseek(file, 0, SEEK_SET);
    // Reads up to 512 bytes at a time; end of file (0) and an error (-1) both end the loop.
    for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
    ::close(file);
    std::remove(path.c_str());
    // Comparing the whole text checks order and omissions at once: a stray byte from any dropped
    // line would fail it.
    EXPECT_EQ(seen, "qxlink: one.\n\r\033[Kprogress 1\r\033[Kqxlink: two.\nError: not the library's");
}

// Only a terminal gets the redrawn progress line. Windows' C runtime calls the null device a
// terminal too (_isatty), which would fill a redirected run's output with escape sequences.
TEST(ProgressTerminal, FilesPipesAndTheNullDeviceGetPlainLines) {
#if defined(_WIN32)
    const char* nullDevice = "NUL";
    int fds[2];
    ASSERT_EQ(::_pipe(fds, 4096, _O_BINARY), 0);
#else
    const char* nullDevice = "/dev/null";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
#endif
    std::string path = ::testing::TempDir() + "terminal_" + std::to_string(::getpid());
    int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int null = ::open(nullDevice, O_WRONLY);
    // Without these checks a failed open would go unnoticed: its -1 also yields false below, so
    // the expectation would pass without testing a file or the null device.
    ASSERT_GE(file, 0);
    ASSERT_GE(null, 0);
    EXPECT_FALSE(CanRedrawProgressLine(file));
    EXPECT_FALSE(CanRedrawProgressLine(null));
    // The write end is the one a program holds as its output when it is piped into another.
    EXPECT_FALSE(CanRedrawProgressLine(fds[1]));
    // An invalid descriptor must answer false as well.
    EXPECT_FALSE(CanRedrawProgressLine(-1));
    for (int fd : {file, null, fds[0], fds[1]}) ::close(fd);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace qxlink
