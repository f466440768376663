// The window-and-message service over the real window manager: which windows hear the system's
// device-change broadcast, and what becomes of an exception thrown inside a window procedure.
// Under headless wine a top-level window needs the null graphics driver (Graphics=null under
// HKCU\Software\Wine\Drivers); without it the tests that need one skip.
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "MessageWindows.h"
#include "SystemBroadcast.h"

namespace dmGantry {
namespace platform {
namespace {

using boost::chrono::milliseconds;

const MessageParam kDevNodesChanged = DBT_DEVNODES_CHANGED;
const MessageParam kDeviceArrival = DBT_DEVICEARRIVAL;

// Device-change messages heard, by window.
int heardByTopLevel = 0;
int heardByMessageOnly = 0;
WindowHandle messageOnlyWindow = 0;

MessageResult Counting(WindowHandle window, uint32_t message, MessageParam wParam, MessageParam lParam) {
    if (message == WM_DEVICECHANGE && wParam == kDevNodesChanged) {
        ++(window == messageOnlyWindow ? heardByMessageOnly : heardByTopLevel);
        return 1;
    }
    return DefWindowProcedure(window, message, wParam, lParam);
}

MessageResult Throwing(WindowHandle window, uint32_t message, MessageParam wParam, MessageParam lParam) {
    if (message == 0x0400) throw std::runtime_error("The procedure failed.");
    return DefWindowProcedure(window, message, wParam, lParam);
}

void BroadcastLikeTheSystem(MessageParam eventCode) { dmGantry::testing::BroadcastDeviceChangeLikeTheSystem(eventCode); }

void Register(const char* name, WindowProcedure procedure) {
    WindowClass windowClass;
    windowClass.name = name;
    windowClass.procedure = procedure;
    ASSERT_TRUE(RegisterWindowClass(windowClass) || GetLastWindowError() == ErrorClassAlreadyExists);
}

TEST(Win32MessageWindows, OnlyATopLevelWindowHearsTheSystemsDeviceChangeBroadcast) {
    Register("qx.test.counting", &Counting);
    const WindowHandle topLevel = CreateWindowOfClass("qx.test.counting", "", WS_OVERLAPPEDWINDOW, 0);
    if (topLevel == 0) GTEST_SKIP() << "no top-level window (error " << GetLastWindowError() << "): no graphics driver";
    messageOnlyWindow = CreateWindowOfClass("qx.test.counting", "", 0, HWND_MESSAGE);
    ASSERT_NE(0u, messageOnlyWindow);
    DispatchMessages(milliseconds(0));

    BroadcastLikeTheSystem(kDeviceArrival);
    BroadcastLikeTheSystem(kDevNodesChanged);
    BroadcastLikeTheSystem(kDevNodesChanged);
    // The broadcast is sent, not posted: it is handled while this thread waits for messages.
    for (int round = 0; round < 20 && heardByTopLevel < 2; ++round) DispatchMessages(milliseconds(100));
    EXPECT_EQ(2, heardByTopLevel);
    EXPECT_EQ(0, heardByMessageOnly);

    EXPECT_TRUE(DestroyWindow(topLevel));
    EXPECT_TRUE(DestroyWindow(messageOnlyWindow));
    EXPECT_FALSE(IsWindow(topLevel));
}

TEST(Win32MessageWindows, AnExceptionFromAProcedureLeavesTheDispatchAndTheSend) {
    Register("qx.test.throwing", &Throwing);
    const WindowHandle window = CreateWindowOfClass("qx.test.throwing", "", 0, HWND_MESSAGE);
    ASSERT_NE(0u, window);
    ASSERT_TRUE(PostWindowMessage(window, 0x0400, 0, 0));
    EXPECT_THROW(DispatchMessages(milliseconds(0)), std::runtime_error);
    EXPECT_THROW(SendWindowMessage(window, 0x0400, 0, 0), std::runtime_error);
    // Nothing is left over for the next dispatch.
    EXPECT_EQ(0u, DispatchMessages(milliseconds(0)));
    EXPECT_TRUE(DestroyWindow(window));
}

TEST(Win32MessageWindows, AnotherThreadCanNeitherSendToNorDestroyAWindow) {
    Register("qx.test.counting", &Counting);
    const WindowHandle window = CreateWindowOfClass("qx.test.counting", "", 0, HWND_MESSAGE);
    ASSERT_NE(0u, window);
    bool destroyed = true;
    uint32_t destroyError = 0;
    MessageResult sent = -1;
    uint32_t sendError = 0;
    std::thread other([&] {
        destroyed = DestroyWindow(window);
        destroyError = GetLastWindowError();
        sent = SendWindowMessage(window, WM_DEVICECHANGE, kDevNodesChanged, 0);
        sendError = GetLastWindowError();
    });
    other.join();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(ErrorAccessDenied, destroyError);
    EXPECT_EQ(0, sent);
    EXPECT_EQ(ErrorAccessDenied, sendError);
    EXPECT_TRUE(DestroyWindow(window));
}

}  // namespace
}  // namespace platform
}  // namespace dmGantry
