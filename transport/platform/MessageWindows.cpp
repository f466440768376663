#include "MessageWindows.h"

#include <deque>
#include <map>
#include <memory>

#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace dmGantry {
namespace platform {
namespace {

// Holds the handle, not the record: the window is looked up again at delivery and may be gone by
// then.
struct QueuedMessage {
    WindowHandle window;
    uint32_t message;
    MessageParam wParam;
    MessageParam lParam;
};

// Has no lock of its own; the table's lock guards the messages and is the one released while
// waiting on wakeUp.
struct ThreadQueue {
    std::deque<QueuedMessage> messages;
    boost::condition_variable wakeUp;
};

struct WindowRecord {
    boost::thread::id owner;
    WindowProcedure procedure = nullptr;
    MessageParam userData = 0;
    bool receivesBroadcasts = false;
    // Set while WM_DESTROY is being handled: the window still exists and its user data can be
    // read, but nothing more can be posted to it.
    bool destroying = false;
};

// One table for the whole process. It is never freed: threads may still post while the process
// runs its exit handlers, and a window service outlives every client of it.
struct WindowTable {
    boost::mutex lock;
    std::map<std::string, WindowProcedure> classes;
    std::map<WindowHandle, WindowRecord> windows;
    std::map<boost::thread::id, std::shared_ptr<ThreadQueue> > queues;
    // Handles only count up (0x100, 0x101, ...), so a message left over for a removed window does
    // not reach a newer one. 0 is the failure result of CreateWindow.
    WindowHandle nextHandle = 0x100;
    // A nonzero code makes the next attempt fail with it and is cleared by that attempt; the same
    // holds for the creation code below.
    uint32_t failNextRegistration = 0;
    uint32_t failNextCreation = 0;
};

WindowTable& Table() {
    static WindowTable* table = new WindowTable;
    return *table;
}

// One per thread, so it needs no lock. Not every success resets it: PostMessage, SendMessage and
// GetWindowUserData leave the old value standing.
thread_local uint32_t lastError = ErrorSuccess;

// Returns false so that a bool function can record the error and leave in one statement.
bool Fail(uint32_t code) {
    lastError = code;
    return false;
}

// When a thread ends, its queue and any window it left behind go with it, as they would when a
// desktop thread exits; no procedure is called for them any more.
struct ThreadQueueOwner {
    boost::thread::id thread;
    ~ThreadQueueOwner() {
        WindowTable& table = Table();
        boost::unique_lock<boost::mutex> guard(table.lock);
        table.queues.erase(thread);
        for (auto it = table.windows.begin(); it != table.windows.end();) {
            if (it->second.owner == thread)
                it = table.windows.erase(it);
            else
                ++it;
        }
    }
};

// Called with the table locked.
std::shared_ptr<ThreadQueue> QueueOfCallingThread(WindowTable& table) {
    // Constructed on a thread's first call here, which also arranges the clean-up at that thread's
    // end.
    thread_local ThreadQueueOwner owner{boost::this_thread::get_id()};
    std::shared_ptr<ThreadQueue>& queue = table.queues[owner.thread];
    if (!queue)
        queue = std::make_shared<ThreadQueue>();
    return queue;
}

// Called with the table locked.
void PostLocked(WindowTable& table, WindowHandle window, const WindowRecord& record,
                uint32_t message, MessageParam wParam, MessageParam lParam) {
    // CreateWindow makes the queue before the window record, and thread exit erases both under one
    // lock, so a listed window normally has a queue.
    auto queue = table.queues.find(record.owner);
    if (queue == table.queues.end())
        return;
    queue->second->messages.push_back(QueuedMessage{window, message, wParam, lParam});
    queue->second->wakeUp.notify_all();
}

}  // namespace

bool RegisterWindowClass(const WindowClass& windowClass) {
    // Checked before the armed test failure, so a call with bad arguments does not use that
    // failure up.
    if (windowClass.name.empty() || windowClass.procedure == nullptr)
        return Fail(ErrorInvalidParameter);
    WindowTable& table = Table();
    boost::unique_lock<boost::mutex> guard(table.lock);
    if (table.failNextRegistration != 0) {
        const uint32_t code = table.failNextRegistration;
        table.failNextRegistration = 0;
        return Fail(code);
    }
    // emplace leaves an existing entry alone, so a duplicate name keeps its first procedure.
    if (!table.classes.emplace(windowClass.name, windowClass.procedure).second)
        return Fail(ErrorClassAlreadyExists);
    lastError = ErrorSuccess;
    return true;
}

uint32_t GetLastWindowError() { return lastError; }

WindowHandle CreateWindowOfClass(const std::string& className, const std::string& /*title*/,
                          uint32_t /*style*/, WindowHandle parent) {
    WindowTable& table = Table();
    WindowHandle window = 0;
    WindowProcedure procedure = nullptr;
    {
        boost::unique_lock<boost::mutex> guard(table.lock);
        if (table.failNextCreation != 0) {
            const uint32_t code = table.failNextCreation;
            table.failNextCreation = 0;
            Fail(code);
            return 0;
        }
        auto windowClass = table.classes.find(className);
        if (windowClass == table.classes.end()) {
            Fail(ErrorCannotFindWindowClass);
            return 0;
        }
        if (parent != 0 && parent != HWND_MESSAGE) {
            auto parentRecord = table.windows.find(parent);
            if (parentRecord == table.windows.end() ||
                parentRecord->second.owner != boost::this_thread::get_id()) {
                Fail(ErrorInvalidWindowHandle);
                return 0;
            }
        }
        QueueOfCallingThread(table);
        window = table.nextHandle++;
        WindowRecord& record = table.windows[window];
        record.owner = boost::this_thread::get_id();
        record.procedure = windowClass->second;
        record.receivesBroadcasts = (parent == 0);
        procedure = record.procedure;
    }

    bool accepted = false;
    try {
        accepted = procedure(window, WM_NCCREATE, 0, 0) != 0 &&
                   procedure(window, WM_CREATE, 0, 0) != -1;
    } catch (...) {
        boost::unique_lock<boost::mutex> guard(table.lock);
        table.windows.erase(window);
        throw;
    }
    if (!accepted) {
        boost::unique_lock<boost::mutex> guard(table.lock);
        table.windows.erase(window);
        Fail(ErrorWindowCreationRefused);
        return 0;
    }
    lastError = ErrorSuccess;
    return window;
}

// Works only on the owner's thread. A second call made from within the WM_DESTROY handler fails
// with ErrorInvalidWindowHandle, because the window is already marked.
bool DestroyWindow(WindowHandle window) {
    WindowTable& table = Table();
    WindowProcedure procedure = nullptr;
    {
        boost::unique_lock<boost::mutex> guard(table.lock);
        auto record = table.windows.find(window);
        if (record == table.windows.end() || record->second.destroying)
            return Fail(ErrorInvalidWindowHandle);
        if (record->second.owner != boost::this_thread::get_id())
            return Fail(ErrorAccessDenied);
        record->second.destroying = true;
        procedure = record->second.procedure;
    }

    // Does its work in a destructor so that the window is removed after WM_DESTROY even if the
    // procedure throws.
    struct Removal {
        WindowTable& table;
        WindowHandle window;
        ~Removal() {
            boost::unique_lock<boost::mutex> guard(table.lock);
            table.windows.erase(window);
            auto queue = table.queues.find(boost::this_thread::get_id());
            if (queue == table.queues.end())
                return;
            auto& messages = queue->second->messages;
            // Drops what was posted before the window was marked; messages for the thread's other
            // windows keep their order.
            for (auto it = messages.begin(); it != messages.end();) {
                if (it->window == window)
                    it = messages.erase(it);
                else
                    ++it;
            }
        }
    } removal{table, window};
    procedure(window, WM_DESTROY, 0, 0);
    lastError = ErrorSuccess;
    return true;
}

// True also during WM_DESTROY. For another thread's window the answer may be out of date as soon
// as the lock is released.
bool IsWindow(WindowHandle window) {
    WindowTable& table = Table();
    boost::unique_lock<boost::mutex> guard(table.lock);
    return table.windows.count(window) != 0;
}

MessageParam SetWindowUserData(WindowHandle window, MessageParam value) {
    WindowTable& table = Table();
    boost::unique_lock<boost::mutex> guard(table.lock);
    auto record = table.windows.find(window);
    if (record == table.windows.end()) {
        Fail(ErrorInvalidWindowHandle);
        return 0;
    }
    const MessageParam previous = record->second.userData;
    record->second.userData = value;
    // Lets a caller tell a previous value of 0 from a failure, which returns 0 as well.
    lastError = ErrorSuccess;
    return previous;
}

MessageParam GetWindowUserData(WindowHandle window) {
    WindowTable& table = Table();
    boost::unique_lock<boost::mutex> guard(table.lock);
    auto record = table.windows.find(window);
    if (record == table.windows.end()) {
        Fail(ErrorInvalidWindowHandle);
        return 0;
    }
    return record->second.userData;
}

MessageResult DefWindowProcedure(WindowHandle /*window*/, uint32_t message,
                                 MessageParam /*wParam*/, MessageParam /*lParam*/) {
    // CreateWindow reads 0 from WM_NCCREATE as a refusal, so that message needs 1; 0 lets
    // WM_CREATE pass.
    return message == WM_NCCREATE ? 1 : 0;
}

MessageResult SendWindowMessage(WindowHandle window, uint32_t message, MessageParam wParam,
                          MessageParam lParam) {
    WindowTable& table = Table();
    WindowProcedure procedure = nullptr;
    {
        boost::unique_lock<boost::mutex> guard(table.lock);
        auto record = table.windows.find(window);
        if (record == table.windows.end()) {
            Fail(ErrorInvalidWindowHandle);
            return 0;
        }
        if (record->second.owner != boost::this_thread::get_id()) {
            Fail(ErrorAccessDenied);
            return 0;
        }
        procedure = record->second.procedure;
    }
    return procedure(window, message, wParam, lParam);
}

bool PostWindowMessage(WindowHandle window, uint32_t message, MessageParam wParam,
                 MessageParam lParam) {
    WindowTable& table = Table();
    boost::unique_lock<boost::mutex> guard(table.lock);
    auto record = table.windows.find(window);
    if (record == table.windows.end() || record->second.destroying)
        return Fail(ErrorInvalidWindowHandle);
    PostLocked(table, window, record->second, message, wParam, lParam);
    return true;
}

void BroadcastMessage(uint32_t message, MessageParam wParam, MessageParam lParam) {
    WindowTable& table = Table();
    boost::unique_lock<boost::mutex> guard(table.lock);
    // The lock is held for the whole loop, so no window can appear or vanish halfway through a
    // broadcast.
    for (const auto& entry : table.windows) {
        if (entry.second.receivesBroadcasts && !entry.second.destroying)
            PostLocked(table, entry.first, entry.second, message, wParam, lParam);
    }
}

// Serves only the calling thread's queue and returns the number of procedure calls. With three
// messages queued, one of them for a window since refused, it returns 2. A timeout of zero or less
// does not wait.
size_t DispatchMessages(boost::chrono::milliseconds timeout) {
    WindowTable& table = Table();
    boost::unique_lock<boost::mutex> guard(table.lock);
    std::shared_ptr<ThreadQueue> queue = QueueOfCallingThread(table);
    if (timeout > boost::chrono::milliseconds::zero()) {
        const auto deadline = boost::chrono::steady_clock::now() + timeout;
        // The fixed deadline and the predicate keep a spurious wake-up from ending or lengthening
        // the wait; after a time-out the loop below finds nothing and 0 is returned.
        queue->wakeUp.wait_until(guard, deadline, [&] { return !queue->messages.empty(); });
    }

    // Only what is queued now: a procedure that posts to itself must not keep one round going.
    size_t remaining = queue->messages.size();
    size_t delivered = 0;
    // The queue can shrink faster than the count: if the first of three messages destroys their
    // window, the other two are purged while remaining is still 2.
    while (remaining > 0 && !queue->messages.empty()) {
        --remaining;
        // Copied and removed before the lock is released, since the procedure or another thread
        // may change the queue meanwhile.
        const QueuedMessage message = queue->messages.front();
        queue->messages.pop_front();
        auto record = table.windows.find(message.window);
        if (record == table.windows.end() || record->second.destroying)
            continue;
        const WindowProcedure procedure = record->second.procedure;
        guard.unlock();
        procedure(message.window, message.message, message.wParam, message.lParam);
        ++delivered;
        guard.lock();
    }
    return delivered;
}

namespace testing {

// Passing 0 disarms a failure that has not been used yet.
void FailNextClassRegistration(uint32_t errorCode) {
    WindowTable& table = Table();
    boost::unique_lock<boost::mutex> guard(table.lock);
    table.failNextRegistration = errorCode;
}

void FailNextWindowCreation(uint32_t errorCode) {
    WindowTable& table = Table();
    boost::unique_lock<boost::mutex> guard(table.lock);
    // CreateWindow looks at this before the class name, so the armed code is reported even for an
    // unknown class.
    table.failNextCreation = errorCode;
}

}  // namespace testing

}  // namespace platform
}  // namespace dmGantry
