// The window-and-message service over the Windows window manager itself: classes, windows,
// user data, sending, posting and the owner thread's message loop are user32's, so a hidden
// top-level window of the device manager hears the system's own WM_DEVICECHANGE broadcasts
// (DBT_DEVNODES_CHANGED, once per device node that comes or goes).
//
// Two things are added on top of user32. Every class gets one window procedure of ours that
// calls the procedure the caller registered, so that an exception thrown there never unwinds
// through user32's frames: it is kept and thrown again when the user32 call that ran the
// procedure returns. And the module holding that procedure is pinned, so a class that outlives
// an unloaded copy of the device library never calls into unmapped code.
#include "MessageWindows.h"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>

#include <boost/thread/thread.hpp>

#include <windows.h>


namespace dmGantry {
namespace platform {

namespace {

thread_local uint32_t lastError = ErrorSuccess;
// An exception a window procedure threw, waiting for the user32 call that ran it to return.
thread_local std::exception_ptr pendingException;

std::atomic<uint32_t> failNextRegistration(0);
std::atomic<uint32_t> failNextCreation(0);

std::mutex& ClassLock() {
    static std::mutex* lock = new std::mutex;  // never freed: windows may outlive static teardown
    return *lock;
}
std::map<std::string, WindowProcedure>& Procedures() {
    static auto* procedures = new std::map<std::string, WindowProcedure>;
    return *procedures;
}

WindowProcedure ProcedureOf(HWND window) {
    char name[256] = {};
    if (::GetClassNameA(window, name, sizeof name) == 0) return nullptr;
    std::lock_guard<std::mutex> guard(ClassLock());
    const auto found = Procedures().find(name);
    return found == Procedures().end() ? nullptr : found->second;
}

LRESULT CALLBACK ForwardingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const WindowProcedure procedure = ProcedureOf(window);
    if (procedure == nullptr || pendingException) return ::DefWindowProcA(window, message, wParam, lParam);
    try {
        return procedure(reinterpret_cast<WindowHandle>(window), message, wParam, static_cast<MessageParam>(lParam));
    } catch (...) {
        pendingException = std::current_exception();
        return 0;
    }
}

void ThrowPending() {
    if (!pendingException) return;
    std::exception_ptr thrown = pendingException;
    pendingException = nullptr;
    std::rethrow_exception(thrown);
}

bool Fail(uint32_t code) {
    lastError = code;
    return false;
}

bool OwnedByThisThread(HWND window) {
    return ::GetWindowThreadProcessId(window, nullptr) == ::GetCurrentThreadId();
}

// Delivers what is queued for this thread now. Messages sent from other threads (the system's
// broadcasts among them) are handled inside PeekMessage and not counted.
size_t DeliverQueued() {
    size_t delivered = 0;
    MSG message;
    while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        ThrowPending();
        ::DispatchMessageA(&message);
        ++delivered;
        ThrowPending();
    }
    ThrowPending();
    return delivered;
}

BOOL CALLBACK PostToOwnWindow(HWND window, LPARAM message) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    // Only windows of classes registered here: user32 keeps windows of its own in the process
    // (wine's IME window among them) that are no business of this service.
    if (process == ::GetCurrentProcessId() && ProcedureOf(window) != nullptr) {
        const MSG* m = reinterpret_cast<const MSG*>(message);
        ::PostMessageA(window, m->message, m->wParam, m->lParam);
    }
    return TRUE;
}

}  // namespace

bool RegisterWindowClass(const WindowClass& windowClass) {
    if (windowClass.name.empty() || windowClass.procedure == nullptr) return Fail(ErrorInvalidParameter);
    if (const uint32_t code = failNextRegistration.exchange(0)) return Fail(code);
    HMODULE self = nullptr;
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCSTR>(&ForwardingProcedure), &self);
    WNDCLASSEXA record = {};
    record.cbSize = sizeof record;
    record.lpfnWndProc = &ForwardingProcedure;
    record.hInstance = ::GetModuleHandleA(nullptr);
    record.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    record.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    record.lpszClassName = windowClass.name.c_str();
    std::lock_guard<std::mutex> guard(ClassLock());
    if (::RegisterClassExA(&record) == 0) return Fail(::GetLastError());
    Procedures()[windowClass.name] = windowClass.procedure;
    lastError = ErrorSuccess;
    return true;
}

uint32_t GetLastWindowError() { return lastError; }

WindowHandle CreateWindowOfClass(const std::string& className, const std::string& title, uint32_t style,
                          WindowHandle parent) {
    if (const uint32_t code = failNextCreation.exchange(0)) {
        Fail(code);
        return 0;
    }
    HWND window = ::CreateWindowExA(0, className.c_str(), title.c_str(), style, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                                    reinterpret_cast<HWND>(parent), nullptr, ::GetModuleHandleA(nullptr), nullptr);
    const DWORD error = window == nullptr ? ::GetLastError() : 0;
    if (window != nullptr && pendingException) ::DestroyWindow(window);
    ThrowPending();
    if (window == nullptr) {
        Fail(error != 0 ? error : ErrorWindowCreationRefused);
        return 0;
    }
    lastError = ErrorSuccess;
    return reinterpret_cast<WindowHandle>(window);
}

bool DestroyWindow(WindowHandle window) {
    const BOOL destroyed = ::DestroyWindow(reinterpret_cast<HWND>(window));
    const DWORD error = destroyed ? 0 : ::GetLastError();
    ThrowPending();
    if (!destroyed) return Fail(error != 0 ? error : ErrorInvalidWindowHandle);
    lastError = ErrorSuccess;
    return true;
}

bool IsWindow(WindowHandle window) { return window != 0 && ::IsWindow(reinterpret_cast<HWND>(window)); }

MessageParam SetWindowUserData(WindowHandle window, MessageParam value) {
    ::SetLastError(0);
    const LONG_PTR previous =
        ::SetWindowLongPtrA(reinterpret_cast<HWND>(window), GWLP_USERDATA, static_cast<LONG_PTR>(value));
    if (previous == 0 && ::GetLastError() != 0) lastError = ::GetLastError();
    return static_cast<MessageParam>(previous);
}

MessageParam GetWindowUserData(WindowHandle window) {
    return static_cast<MessageParam>(::GetWindowLongPtrA(reinterpret_cast<HWND>(window), GWLP_USERDATA));
}

MessageResult DefWindowProcedure(WindowHandle window, uint32_t message, MessageParam wParam, MessageParam lParam) {
    return ::DefWindowProcA(reinterpret_cast<HWND>(window), message, wParam, static_cast<LPARAM>(lParam));
}

MessageResult SendWindowMessage(WindowHandle window, uint32_t message, MessageParam wParam, MessageParam lParam) {
    HWND target = reinterpret_cast<HWND>(window);
    if (!::IsWindow(target)) {
        Fail(ErrorInvalidWindowHandle);
        return 0;
    }
    // user32 would block until the other thread pumps; this service refuses instead.
    if (!OwnedByThisThread(target)) {
        Fail(ErrorAccessDenied);
        return 0;
    }
    const LRESULT result = ::SendMessageA(target, message, wParam, static_cast<LPARAM>(lParam));
    ThrowPending();
    return result;
}

bool PostWindowMessage(WindowHandle window, uint32_t message, MessageParam wParam, MessageParam lParam) {
    if (!::PostMessageA(reinterpret_cast<HWND>(window), message, wParam, static_cast<LPARAM>(lParam)))
        return Fail(::GetLastError());
    return true;
}

void BroadcastMessage(uint32_t message, MessageParam wParam, MessageParam lParam) {
    // The process's own top-level windows of this service; EnumWindows leaves message-only
    // windows out.
    MSG m = {};
    m.message = message;
    m.wParam = wParam;
    m.lParam = static_cast<LPARAM>(lParam);
    ::EnumWindows(&PostToOwnWindow, reinterpret_cast<LPARAM>(&m));
}

size_t DispatchMessages(boost::chrono::milliseconds timeout) {
    boost::this_thread::interruption_point();
    const size_t ready = DeliverQueued();
    if (ready > 0 || timeout.count() <= 0) return ready;
    const DWORD wait = timeout.count() >= static_cast<int64_t>(INFINITE) ? INFINITE - 1
                                                                         : static_cast<DWORD>(timeout.count());
    ::MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    boost::this_thread::interruption_point();
    return DeliverQueued();
}

namespace testing {
void FailNextClassRegistration(uint32_t errorCode) { failNextRegistration = errorCode; }
void FailNextWindowCreation(uint32_t errorCode) { failNextCreation = errorCode; }
}  // namespace testing

}  // namespace platform
}  // namespace dmGantry
