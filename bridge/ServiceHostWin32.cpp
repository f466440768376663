#include <windows.h>

#include <cstdio>
#include <thread>

#include "ServiceHost.h"

namespace qxbridge {

namespace {

// Session-local names (one logon's programs, the user's own, see them; other users' sessions
// have their own), one pair per port.
std::wstring InstanceName(uint16_t port) { return L"Local\\VantrelGpsLink.qxlinkd." + std::to_wstring(port); }
std::wstring StopName(uint16_t port) { return InstanceName(port) + L".stop"; }

constexpr DWORD kStopWaitMilliseconds = 30000;  // a page's transfer may take twenty seconds to end

struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : value(h) {}
    ~Handle() {
        if (value) ::CloseHandle(value);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

bool IsUsable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

}  // namespace

struct ServiceInstance::Impl {
    Handle instance;  // owned by the main thread while the service runs
    bool owned = false;
    Handle stopRequested;
    Handle ending{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::thread stopWatch;

    // True when this process now holds the port's instance mutex.
    bool Claim(uint16_t port) {
        instance.value = ::CreateMutexW(nullptr, FALSE, InstanceName(port).c_str());
        if (!instance.value) return false;
        DWORD result = ::WaitForSingleObject(instance.value, 0);
        // Abandoned: a copy that ended without letting go (it was killed); the port is free.
        owned = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
        return owned;
    }

    void EndStopWatch() {
        if (!stopWatch.joinable()) return;
        ::SetEvent(ending.value);
        stopWatch.join();
    }

    ~Impl() {
        EndStopWatch();
        if (owned) ::ReleaseMutex(instance.value);
    }
};

// A program built for the windows subsystem starts without console streams, even from a command
// prompt; where it was started from one, its messages (--help, "already running") go there.
void ConnectStandardStreams() {
    if (IsUsable(::GetStdHandle(STD_ERROR_HANDLE))) return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (!IsUsable(::GetStdHandle(STD_OUTPUT_HANDLE))) (void)std::freopen("CONOUT$", "w", stdout);
    (void)std::freopen("CONOUT$", "w", stderr);
}

std::vector<int> TakeInheritedSockets() { return {}; }

ServiceInstance::ServiceInstance(uint16_t requestedPort) : impl_(new Impl) {
    if (requestedPort != 0 && !impl_->Claim(requestedPort))
        problem_ = "qxlinkd is already running for port " + std::to_string(requestedPort) +
                   " on this computer; this copy ends. Stop the other one with 'qxlinkd --stop' first.";
}

ServiceInstance::~ServiceInstance() = default;

bool ServiceInstance::Serve(uint16_t boundPort, std::function<void()> stop) {
    if (!impl_->owned && !impl_->Claim(boundPort)) {
        problem_ = "qxlinkd is already running for port " + std::to_string(boundPort) + " on this computer.";
        return false;
    }
    impl_->stopRequested.value = ::CreateEventW(nullptr, TRUE, FALSE, StopName(boundPort).c_str());
    if (!impl_->stopRequested.value || !impl_->ending.value) {
        problem_ = "qxlinkd could not set up the way to stop it (Windows error " + std::to_string(::GetLastError()) + ").";
        return false;
    }
    // A request left from a copy that has just ended would stop this one at once.
    ::ResetEvent(impl_->stopRequested.value);
    HANDLE events[2] = {impl_->stopRequested.value, impl_->ending.value};
    impl_->stopWatch = std::thread([events, stop] {
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) stop();
    });
    return true;
}

void ServiceInstance::StopServing() { impl_->EndStopWatch(); }

void EndProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    ::ExitProcess(static_cast<UINT>(status));  // never reached
}

int StopRunningService(uint16_t port, std::string& message) {
    const std::string which = "qxlinkd for port " + std::to_string(port);
    Handle instance(::OpenMutexW(SYNCHRONIZE, FALSE, InstanceName(port).c_str()));
    Handle stopRequested(::OpenEventW(EVENT_MODIFY_STATE, FALSE, StopName(port).c_str()));
    if (!instance.value || !stopRequested.value) {
        message = which + " is not running.";
        return 0;
    }
    ::SetEvent(stopRequested.value);
    DWORD result = ::WaitForSingleObject(instance.value, kStopWaitMilliseconds);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
        ::ReleaseMutex(instance.value);
        message = which + " has stopped.";
        return 0;
    }
    message = which + " was asked to stop but has not ended within " + std::to_string(kStopWaitMilliseconds / 1000) +
              " seconds.";
    return 1;
}

}  // namespace qxbridge
