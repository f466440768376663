// A small window-and-message service: the hidden-window way the device manager learns of device
// changes, and the message loop its owner thread runs. It is a platform service of its own
// (libqxMessageWindows.so), shared by the device library and the programs that host it, so that
// both see the same windows and the same per-thread queues.
//
// Rules, as a desktop window manager has them:
// - A window class is registered once per process under its name; registering a name again
//   fails with ErrorClassAlreadyExists, which callers normally count as success.
// - A window belongs to the thread that created it. Its procedure runs only on that thread:
//   synchronously for SendWindowMessage and for the messages of its own creation and destruction,
//   and from DispatchMessages for posted messages. Only that thread may destroy it.
// - Each thread has one message queue. PostWindowMessage and BroadcastMessage append to the queue of
//   the window's thread from any thread and never block on a window procedure.
// - Messages for a window that has been destroyed are never delivered.
//
// All functions are thread-safe. No window procedure is ever called with an internal lock held,
// so procedures may create, destroy, send and post freely.
#ifndef QX_TRANSPORT_PLATFORM_MESSAGE_WINDOWS_H
#define QX_TRANSPORT_PLATFORM_MESSAGE_WINDOWS_H

#include <cstdint>
#include <string>

#include <boost/chrono/duration.hpp>

#if defined(_WIN32)
// Over the system's own window manager (windows/Win32MessageWindows.cpp) every module shares
// the windows and queues already: nothing to export.
#define QX_MESSAGE_WINDOWS_API
#else
#define QX_MESSAGE_WINDOWS_API __attribute__((visibility("default")))
#endif

namespace dmGantry {
namespace platform {

// 0 is never a valid window. Handles are never reused within a process, so a stale handle
// simply fails.
using WindowHandle = uintptr_t;
using MessageParam = uintptr_t;
using MessageResult = intptr_t;
using WindowProcedure = MessageResult (*)(WindowHandle window, uint32_t message,
                                          MessageParam wParam, MessageParam lParam);

// Messages.
constexpr uint32_t WM_CREATE = 0x0001;
constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_NCCREATE = 0x0081;
constexpr uint32_t WM_DEVICECHANGE = 0x0219;
// Event codes of WM_DEVICECHANGE (first message parameter).
constexpr MessageParam DBT_DEVNODES_CHANGED = 0x0007;
constexpr MessageParam DBT_DEVICEARRIVAL = 0x8000;

// A window that receives only messages addressed to it, never a broadcast.
constexpr WindowHandle HWND_MESSAGE = static_cast<WindowHandle>(-3);

// Window style of an ordinary top-level window; a window is never shown here.
constexpr uint32_t WS_OVERLAPPEDWINDOW = 0x00CF0000;

// Codes of GetLastWindowError (the calling thread's last failure).
constexpr uint32_t ErrorSuccess = 0;
constexpr uint32_t ErrorAccessDenied = 5;             // another thread's window
constexpr uint32_t ErrorInvalidParameter = 87;
constexpr uint32_t ErrorInvalidWindowHandle = 1400;
constexpr uint32_t ErrorCannotFindWindowClass = 1407;
constexpr uint32_t ErrorClassAlreadyExists = 1410;
constexpr uint32_t ErrorWindowCreationRefused = 1411;  // the procedure refused WM_NCCREATE

struct WindowClass {
    std::string name;
    WindowProcedure procedure = nullptr;
};

// False on failure, with the reason in GetLastWindowError(): ErrorClassAlreadyExists for a name
// that is registered already, ErrorInvalidParameter for an empty name or no procedure.
QX_MESSAGE_WINDOWS_API bool RegisterWindowClass(const WindowClass& windowClass);

// The calling thread's last failure code of this service.
QX_MESSAGE_WINDOWS_API uint32_t GetLastWindowError();

// Creates a window of a registered class, owned by the calling thread. The procedure receives
// WM_NCCREATE and then WM_CREATE before this returns, while the user-data slot is still 0; a
// zero answer to WM_NCCREATE or -1 to WM_CREATE refuses the creation. parent is 0 for a
// top-level window, HWND_MESSAGE for a message-only window, or a window of the calling thread.
// Returns 0 on failure.
QX_MESSAGE_WINDOWS_API WindowHandle CreateWindowOfClass(const std::string& className,
                                                 const std::string& title, uint32_t style,
                                                 WindowHandle parent);

// Sends WM_DESTROY to the procedure, then removes the window and every message queued for it.
// Only the owning thread may destroy a window (ErrorAccessDenied otherwise).
QX_MESSAGE_WINDOWS_API bool DestroyWindow(WindowHandle window);

// Whether the handle names a window that exists.
QX_MESSAGE_WINDOWS_API bool IsWindow(WindowHandle window);

// The window's user-data slot: 0 until set. Setting returns the previous value (0 on failure).
QX_MESSAGE_WINDOWS_API MessageParam SetWindowUserData(WindowHandle window, MessageParam value);
QX_MESSAGE_WINDOWS_API MessageParam GetWindowUserData(WindowHandle window);

// What a window answers to a message its procedure does not handle: 1 for WM_NCCREATE (let the
// creation go on), 0 for everything else.
QX_MESSAGE_WINDOWS_API MessageResult DefWindowProcedure(WindowHandle window, uint32_t message,
                                                        MessageParam wParam, MessageParam lParam);

// Calls the window's procedure now, on the calling thread, and returns its answer. Only the
// owning thread may send (0 with ErrorAccessDenied otherwise); a procedure that throws passes
// the exception to the caller.
QX_MESSAGE_WINDOWS_API MessageResult SendWindowMessage(WindowHandle window, uint32_t message,
                                                 MessageParam wParam, MessageParam lParam);

// Appends a message to the queue of the window's thread and wakes that thread's dispatch.
QX_MESSAGE_WINDOWS_API bool PostWindowMessage(WindowHandle window, uint32_t message,
                                        MessageParam wParam, MessageParam lParam);

// Posts the message to every top-level window of every thread (message-only windows excluded).
QX_MESSAGE_WINDOWS_API void BroadcastMessage(uint32_t message, MessageParam wParam,
                                             MessageParam lParam);

// The calling thread's message loop, one round: waits until a message is queued for this thread
// or the time-out passes, then delivers every queued message in order to its window procedure
// and returns how many it delivered (0 after a time-out). A zero time-out delivers what is
// queued without waiting. The wait is a Boost.Thread interruption point. An exception thrown by
// a procedure leaves this call; the messages behind it stay queued.
QX_MESSAGE_WINDOWS_API size_t DispatchMessages(boost::chrono::milliseconds timeout);

// Test seams: the next RegisterWindowClass, or the next CreateWindowOfClass, in the process fails
// with the given code, as the system's calls can.
namespace testing {
QX_MESSAGE_WINDOWS_API void FailNextClassRegistration(uint32_t errorCode);
QX_MESSAGE_WINDOWS_API void FailNextWindowCreation(uint32_t errorCode);
}  // namespace testing

}  // namespace platform
}  // namespace dmGantry

#endif
