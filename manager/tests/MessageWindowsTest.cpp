/*
 * Tests the window message layer: class registration, window creation and destruction, sent,
 * posted and broadcast messages, and which thread may do what. Most tests create windows of one
 * shared class whose procedure appends a line per call to a global list, then compare that list
 * with the lines they expect. The list has a mutex because windows on different threads write to
 * it. The fixture dispatches leftover messages and empties the list before each test, so earlier
 * traffic does not show up in a later comparison.
 */
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "MessageWindows.h"

namespace dmGantry {
namespace platform {
namespace {

using boost::chrono::milliseconds;

// What the recording procedure saw, one line per call: message, first parameter and the
// user-data slot at the time.
std::mutex seenLock;
std::vector<std::string> seen;
// The procedure's reply to WM_CREATE; -1 refuses the window. It has no lock, so change it only
// while no other thread is creating windows.
MessageResult answerToCreate = 0;

MessageResult Recording(WindowHandle window, uint32_t message, MessageParam wParam,
                        MessageParam lParam) {
    {
        // The guard covers only the append. It is released before the default procedure runs, so a
        // nested call into this procedure could not deadlock.
        std::lock_guard<std::mutex> guard(seenLock);
        seen.push_back(std::to_string(message) + ":" + std::to_string(wParam) + ":" +
                       std::to_string(GetWindowUserData(window)));
    }
    if (message == WM_CREATE)
        return answerToCreate;
    // A distinctive answer shows that the procedure's own result reaches the sender; a refused
    // send returns 0 instead.
    if (message == 0x0400)
        return 42;
    return DefWindowProcedure(window, message, wParam, lParam);
}

std::vector<std::string> TakeSeen() {
    std::lock_guard<std::mutex> guard(seenLock);
    std::vector<std::string> taken;
    taken.swap(seen);
    return taken;
}

// Must build the same text as Recording does: Line(0x0400, 5, 77) gives "1024:5:77".
std::string Line(uint32_t message, MessageParam wParam, MessageParam userData) {
    return std::to_string(message) + ":" + std::to_string(wParam) + ":" + std::to_string(userData);
}

const char* const kClass = "mwTestRecordingClass";

class MessageWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The static makes one registration attempt per process, since the class outlives a single
        // test and a second attempt would fail.
        static bool registered = RegisterWindowClass(WindowClass{kClass, &Recording});
        ASSERT_TRUE(registered || GetLastWindowError() == ErrorClassAlreadyExists);
        answerToCreate = 0;
        // Dispatching comes before TakeSeen because delivering leftover messages can itself add
        // lines to the list.
        DispatchMessages(milliseconds(0));
        TakeSeen();
    }
};

TEST_F(MessageWindowsTest, ClassIsRegisteredOncePerProcess) {
    EXPECT_FALSE(RegisterWindowClass(WindowClass{kClass, &Recording}));
    EXPECT_EQ(GetLastWindowError(), ErrorClassAlreadyExists);
    EXPECT_FALSE(RegisterWindowClass(WindowClass{"", &Recording}));
    EXPECT_EQ(GetLastWindowError(), ErrorInvalidParameter);
    EXPECT_FALSE(RegisterWindowClass(WindowClass{"mwNoProcedure", nullptr}));

    // A successful registration lasts for the process, so a repeated run of this test needs a new
    // name: mwInjected1, then mwInjected2.
    static int round = 0;
    const std::string fresh = "mwInjected" + std::to_string(++round);
    testing::FailNextClassRegistration(8);
    EXPECT_FALSE(RegisterWindowClass(WindowClass{fresh, &Recording}));
    EXPECT_EQ(GetLastWindowError(), 8u);
    // One failure only: the name was not taken by it.
    EXPECT_TRUE(RegisterWindowClass(WindowClass{fresh, &Recording}));
    EXPECT_EQ(CreateWindowOfClass("mwNoSuchClass", "", 0, 0), 0u);
    EXPECT_EQ(GetLastWindowError(), ErrorCannotFindWindowClass);
}

TEST_F(MessageWindowsTest, CreationMessagesComeBeforeTheSlotIsSetAndDestroyComesLast) {
    const WindowHandle window = CreateWindowOfClass(kClass, "", WS_OVERLAPPEDWINDOW, 0);
    ASSERT_NE(window, 0u);
    // Both lines end in 0 because the procedure already runs inside CreateWindowOfClass, before
    // the caller has a handle to set user data on.
    EXPECT_EQ(TakeSeen(), (std::vector<std::string>{Line(WM_NCCREATE, 0, 0), Line(WM_CREATE, 0, 0)}));
    // Returns the slot's previous value, here the initial 0.
    EXPECT_EQ(SetWindowUserData(window, 77), 0u);
    EXPECT_EQ(SendWindowMessage(window, 0x0400, 5, 0), 42);
    EXPECT_EQ(SendWindowMessage(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), 0);
    ASSERT_TRUE(DestroyWindow(window));
    // WM_DESTROY still sees 77, so a procedure can reach its user data during teardown.
    EXPECT_EQ(TakeSeen(), (std::vector<std::string>{Line(0x0400, 5, 77),
                                                    Line(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 77),
                                                    Line(WM_DESTROY, 0, 77)}));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastWindowError(), ErrorInvalidWindowHandle);
}

TEST_F(MessageWindowsTest, ProcedureCanRefuseCreation) {
    answerToCreate = -1;
    EXPECT_EQ(CreateWindowOfClass(kClass, "", 0, 0), 0u);
    EXPECT_EQ(GetLastWindowError(), ErrorWindowCreationRefused);
    testing::FailNextWindowCreation(1400);
    // Back to an accepting answer, so the next failure can come only from the injected code 1400
    // and not from the procedure.
    answerToCreate = 0;
    EXPECT_EQ(CreateWindowOfClass(kClass, "", 0, 0), 0u);
    EXPECT_EQ(GetLastWindowError(), 1400u);
}

TEST_F(MessageWindowsTest, OnlyTheOwnerThreadDestroysOrSends) {
    const WindowHandle window = CreateWindowOfClass(kClass, "", 0, 0);
    ASSERT_NE(window, 0u);
    // The starting values are the opposite of what is expected, so a call that failed to write its
    // result could not pass unnoticed.
    bool destroyed = true;
    uint32_t destroyError = 0;
    MessageResult sent = -1;
    uint32_t sendError = 0;
    boost::thread other([&] {
        destroyed = DestroyWindow(window);
        // Read on the calling thread and before the next call, which may replace the code.
        destroyError = GetLastWindowError();
        sent = SendWindowMessage(window, 0x0400, 0, 0);
        sendError = GetLastWindowError();
    });
    other.join();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(destroyError, ErrorAccessDenied);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(sendError, ErrorAccessDenied);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(MessageWindowsTest, PostedMessagesAreDispatchedInOrderOnTheOwnerThread) {
    const WindowHandle window = CreateWindowOfClass(kClass, "", 0, 0);
    ASSERT_NE(window, 0u);
    TakeSeen();
    // Zero, because the creation messages went straight to the procedure and were not queued.
    EXPECT_EQ(DispatchMessages(milliseconds(1)), 0u);

    boost::thread poster([&] {
        PostWindowMessage(window, 0x0400, 1, 0);
        PostWindowMessage(window, 0x0400, 2, 0);
    });
    poster.join();
    // Both posts have finished by now, yet nothing was seen: posting only queues, and the
    // procedure runs when the owner thread dispatches.
    EXPECT_TRUE(TakeSeen().empty());
    EXPECT_EQ(DispatchMessages(milliseconds(0)), 2u);
    EXPECT_EQ(TakeSeen(), (std::vector<std::string>{Line(0x0400, 1, 0), Line(0x0400, 2, 0)}));

    // Nothing queued for a window reaches it once it is destroyed.
    PostWindowMessage(window, 0x0400, 3, 0);
    ASSERT_TRUE(DestroyWindow(window));
    // Drops the WM_DESTROY line, so the emptiness check below looks only at what dispatching
    // delivers.
    TakeSeen();
    EXPECT_EQ(DispatchMessages(milliseconds(0)), 0u);
    EXPECT_TRUE(TakeSeen().empty());
    EXPECT_FALSE(PostWindowMessage(window, 0x0400, 4, 0));
}

TEST_F(MessageWindowsTest, DispatchWakesWhenAnotherThreadPosts) {
    const WindowHandle window = CreateWindowOfClass(kClass, "", 0, 0);
    ASSERT_NE(window, 0u);
    // The post may land before or after the wait below begins; either order must yield one
    // message.
    boost::thread poster([&] { PostWindowMessage(window, 0x0400, 9, 0); });
    // Far longer than the post takes; the call returns as soon as the message is there.
    EXPECT_EQ(DispatchMessages(milliseconds(30000)), 1u);
    poster.join();
    DestroyWindow(window);
}

TEST_F(MessageWindowsTest, BroadcastReachesTopLevelWindowsOfEveryThread) {
    const WindowHandle mine = CreateWindowOfClass(kClass, "", 0, 0);
    // Has a message-only parent, so the broadcast must pass it by. The user data 1, 2 and 3 tell
    // the windows apart in the recorded lines; no line ending in 2 may appear.
    const WindowHandle messageOnly = CreateWindowOfClass(kClass, "", 0, HWND_MESSAGE);
    ASSERT_NE(mine, 0u);
    ASSERT_NE(messageOnly, 0u);
    SetWindowUserData(mine, 1);
    SetWindowUserData(messageOnly, 2);

    // Two flags under one mutex fix the order: the other thread's window exists before the
    // broadcast, and that thread dispatches only afterwards. Its dispatch waits 0 ms, so running
    // early would find nothing.
    boost::mutex lock;
    boost::condition_variable changed;
    bool otherReady = false;
    bool broadcastSent = false;
    size_t otherDelivered = 0;
    boost::thread other([&] {
        const WindowHandle theirs = CreateWindowOfClass(kClass, "", 0, 0);
        SetWindowUserData(theirs, 3);
        {
            boost::unique_lock<boost::mutex> guard(lock);
            otherReady = true;
            changed.notify_all();
            // The predicate covers spurious wakeups and a notification sent before the wait
            // starts.
            changed.wait(guard, [&] { return broadcastSent; });
        }
        otherDelivered = DispatchMessages(milliseconds(0));
        DestroyWindow(theirs);
    });
    {
        boost::unique_lock<boost::mutex> guard(lock);
        changed.wait(guard, [&] { return otherReady; });
    }
    // Discards the creation lines of all three windows. The other thread is waiting for
    // broadcastSent, so it adds none meanwhile.
    TakeSeen();
    BroadcastMessage(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    {
        boost::unique_lock<boost::mutex> guard(lock);
        broadcastSent = true;
        changed.notify_all();
    }
    other.join();
    // One message, although this thread owns two windows: the message-only one got nothing.
    EXPECT_EQ(DispatchMessages(milliseconds(0)), 1u);
    EXPECT_EQ(otherDelivered, 1u);
    std::vector<std::string> lines = TakeSeen();
    // Sorting compares content rather than delivery order. The order is textual: "2:0:3" for
    // WM_DESTROY precedes "537:7:1" and "537:7:3".
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{Line(WM_DESTROY, 0, 3),
                                               Line(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 1),
                                               Line(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 3)}));
    DestroyWindow(mine);
    DestroyWindow(messageOnly);
}

}  // namespace
}  // namespace platform
}  // namespace dmGantry
