// Drives a uhid receiver through wine's HID bus with the Windows build of the device library's
// platform, discovery and receiver object. Run by the VM test (tests/vm/steps/40-wine-hid.sh)
// under wine, with the receiver's hidraw node on the Linux side of the VM.
//
//   qx-wine-hid-check arrival    until the receiver is listed: a hidden top-level window
//                                waits for the system's DBT_DEVNODES_CHANGED broadcasts and
//                                each one runs an enumeration
//   qx-wine-hid-check lifecycle  the receiver is present: a device manager finds it, it
//                                identifies itself; then the step unplugs it, and the manager
//                                must see it go and a read on it must fail as a gone device's
//
// Each waits at most [seconds] (default 60) for what it expects. Every line of output is a
// finding; the exit status is 0 only when each check held.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/chrono.hpp>

#include "DeviceManagerImpl.h"
#include "HidPlatform.h"
#include "HidReceiverSource.h"
#include "MessageWindows.h"
#include "ReceiverCandidate.h"
#include "ReceiverLifetime.h"

namespace {

using boost::chrono::milliseconds;
using Clock = boost::chrono::steady_clock;
namespace platform = dmGantry::platform;

std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The present receivers' interfaces, as discovery would pick them.
std::vector<platform::HidInterfacePath> Receivers() {
    std::vector<platform::HidInterfacePath> all;
    platform::SystemHidPlatform().Enumerate(all);
    std::vector<platform::HidInterfacePath> receivers;
    for (const platform::HidInterfacePath& entry : all)
        if (dmGantry::IsReceiverInstanceId(icu::UnicodeString::fromUTF8(entry.instanceId))) receivers.push_back(entry);
    return receivers;
}

// Dispatches this thread's messages until `done` holds or `seconds` pass; every round blocks.
template <typename Done>
bool DispatchUntil(Done done, int seconds) {
    const Clock::time_point deadline = Clock::now() + boost::chrono::seconds(seconds);
    while (!done()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        platform::DispatchMessages(boost::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1));
    }
    return true;
}

int broadcastsHeard = 0;

platform::MessageResult CountDeviceChanges(platform::WindowHandle window, uint32_t message,
                                           platform::MessageParam wParam, platform::MessageParam lParam) {
    if (message == platform::WM_DEVICECHANGE && wParam == platform::DBT_DEVNODES_CHANGED) {
        ++broadcastsHeard;
        return 1;
    }
    return platform::DefWindowProcedure(window, message, wParam, lParam);
}

int RunArrival(int seconds) {
    platform::WindowClass windowClass;
    windowClass.name = "qx.wine-hid-check";
    windowClass.procedure = &CountDeviceChanges;
    if (!platform::RegisterWindowClass(windowClass)) {
        std::printf("FAILED: the window class could not be registered (error %u).\n", platform::GetLastWindowError());
        return 1;
    }
    const platform::WindowHandle window =
        platform::CreateWindowOfClass(windowClass.name, "", platform::WS_OVERLAPPEDWINDOW, 0);
    if (window == 0) {
        std::printf("FAILED: no hidden top-level window (error %u); is the null graphics driver selected?\n",
                    platform::GetLastWindowError());
        return 1;
    }
    if (!Receivers().empty()) {
        std::printf("the receiver was listed at once\n");
        platform::DestroyWindow(window);
        return 0;
    }
    std::printf("watching\n");
    std::fflush(stdout);
    bool found = false;
    int passes = 0;
    int seen = 0;
    DispatchUntil(
        [&] {
            // One enumeration per broadcast heard, as the device manager does.
            while (seen < broadcastsHeard) {
                ++seen;
                ++passes;
                if (!Receivers().empty()) found = true;
            }
            return found;
        },
        seconds);
    platform::DestroyWindow(window);
    std::printf("device-change broadcasts heard: %d\n", broadcastsHeard);
    if (!found) {
        std::printf("FAILED: the receiver did not appear within %d s of device-change broadcasts.\n", seconds);
        return 1;
    }
    std::printf("ok: the receiver appeared at the broadcast-driven pass %d\n", passes);
    return 0;
}

class Observer : public dmGantry::DeviceLifecycleObserver {
public:
    std::mutex lock;
    std::vector<boost::shared_ptr<dmGantry::Device> > arrived, ready, failed, removed;
    // When the first failure and the first removal were heard, for the findings.
    Clock::time_point firstFailed, firstRemoved;

    void DeviceArrived(boost::shared_ptr<dmGantry::Device> d) override { Add(arrived, d); }
    void DeviceReady(boost::shared_ptr<dmGantry::Device> d) override { Add(ready, d); }
    void DeviceFailed(boost::shared_ptr<dmGantry::Device> d) override {
        Add(failed, d, &firstFailed);
    }
    void DeviceRemoved(boost::shared_ptr<dmGantry::Device> d) override {
        Add(removed, d, &firstRemoved);
    }

    size_t Count(std::vector<boost::shared_ptr<dmGantry::Device> >& list) {
        std::lock_guard<std::mutex> guard(lock);
        return list.size();
    }

private:
    void Add(std::vector<boost::shared_ptr<dmGantry::Device> >& list, const boost::shared_ptr<dmGantry::Device>& d,
             Clock::time_point* firstAt = nullptr) {
        std::lock_guard<std::mutex> guard(lock);
        if (firstAt && list.empty()) *firstAt = Clock::now();
        list.push_back(d);
    }
};

const char* OutcomeName(platform::IoResult::Outcome outcome) {
    switch (outcome) {
    case platform::IoResult::Completed: return "Completed";
    case platform::IoResult::CallFailed: return "CallFailed";
    case platform::IoResult::TimedOut: return "TimedOut";
    case platform::IoResult::WaitFailed: return "WaitFailed";
    case platform::IoResult::ResultFailed: return "ResultFailed";
    case platform::IoResult::Woken: return "Woken";
    }
    return "?";
}

int RunLifecycle(int seconds) {
    int status = 0;
    auto check = [&status](bool held, const char* what) {
        std::printf("%s: %s\n", held ? "ok" : "FAILED", what);
        if (!held) status = 1;
    };

    std::vector<platform::HidInterfacePath> all;
    platform::SystemHidPlatform().Enumerate(all);
    for (const platform::HidInterfacePath& entry : all) std::printf("interface: %s\n", entry.instanceId.c_str());
    const std::vector<platform::HidInterfacePath> receivers = Receivers();
    check(receivers.size() == 1, "SetupAPI lists exactly one receiver interface");
    if (receivers.size() != 1) return 1;
    std::printf("instance id: %s\npath: %s\n", receivers[0].instanceId.c_str(), receivers[0].devicePath.c_str());

    Observer observer;
    std::unique_ptr<dmGantry::DeviceManagerImpl> manager(new dmGantry::DeviceManagerImpl(dmGantry::SystemReceiverSource()));
    manager->AddObserver(&observer);
    manager->StartMonitoring();
    check(manager->IsMonitoring(), "the manager made its hidden top-level window");
    check(observer.Count(observer.arrived) == 1, "the first pass announced the receiver");
    const Clock::time_point started = Clock::now();
    const bool identified = DispatchUntil([&] { return observer.Count(observer.ready) == 1; }, seconds);
    check(identified, "the receiver identified itself through wine's HID stack");
    std::printf("identification took %.1f s\n", boost::chrono::duration<double>(Clock::now() - started).count());
    if (identified) {
        boost::shared_ptr<dmGantry::Device> device = observer.ready.front();
        std::printf("model: %s (%d)\nmanufacturer: %s\nproduct: %s\nserial: %s\n", Utf8(device->GetModelName()).c_str(),
                    device->GetModel(), Utf8(device->GetManufacturer()).c_str(), Utf8(device->GetProduct()).c_str(),
                    Utf8(device->GetSerialNumber()).c_str());
    }

    // A stream of our own beside the receiver object's, to see the code a read on a removed
    // device fails with.
    std::unique_ptr<platform::HidStream> stream = platform::SystemHidPlatform().OpenStream(receivers[0].devicePath);
    check(stream != nullptr, "a second stream to the receiver opens while the receiver object holds its own");
    std::atomic<bool> readerDone(false);
    platform::IoResult gone;
    platform::IoResult afterGone;
    double afterGoneSeconds = 0;
    Clock::time_point goneAt;
    std::thread reader;
    if (stream) {
        reader = std::thread([&] {
            std::vector<uint8_t> buffer(1024);
            for (;;) {
                const platform::IoResult result = stream->Read(buffer.data(), buffer.size(), 500);
                if (result.outcome == platform::IoResult::Completed || result.outcome == platform::IoResult::TimedOut)
                    continue;
                gone = result;
                goneAt = Clock::now();
                break;
            }
            if (gone.outcome != platform::IoResult::Woken) {
                const Clock::time_point start = Clock::now();
                afterGone = stream->Read(buffer.data(), buffer.size(), 500);
                afterGoneSeconds = boost::chrono::duration<double>(Clock::now() - start).count();
            }
            readerDone = true;
        });
    }

    std::printf("unplug now\n");
    std::fflush(stdout);
    const Clock::time_point unplugAsked = Clock::now();
    const bool removed = DispatchUntil([&] { return observer.Count(observer.removed) == 1; }, seconds);
    check(removed, "a device-change broadcast made the manager see the receiver go");
    check(manager->GetReceiverCount() == 0, "the registry is empty again");
    // How soon the loss was heard, as figures only: the broadcast and the receiver's own
    // failure report race, and a receiver already removed reports nothing more.
    auto since = [&](Clock::time_point at) { return boost::chrono::duration<double>(at - unplugAsked).count(); };
    DispatchUntil([&] { return observer.Count(observer.failed) > 0; }, 25);
    {
        std::lock_guard<std::mutex> guard(observer.lock);
        if (removed) std::printf("removal announced %.2f s after the unplug was asked for\n", since(observer.firstRemoved));
        if (!observer.failed.empty())
            std::printf("the receiver reported its failure %.2f s after the unplug was asked for\n",
                        since(observer.firstFailed));
        else
            std::printf("the receiver reported no failure\n");
    }
    if (stream) {
        DispatchUntil([&] { return readerDone.load(); }, 5);
        if (!readerDone) stream->WakeReader();
        reader.join();
        std::printf("read on the removed device: %s, code %d, %.2f s after the unplug was asked for\n",
                    OutcomeName(gone.outcome), gone.code, since(goneAt));
        check(gone.outcome == platform::IoResult::ResultFailed || gone.outcome == platform::IoResult::CallFailed,
              "a read on the removed device fails");
        std::printf("the read after it: %s, code %d, after %.2f s\n", OutcomeName(afterGone.outcome), afterGone.code,
                    afterGoneSeconds);
        // How long that read took is printed, not checked: it should fail at once (the
        // transport paces such failures), but a check on time would fail on a slow machine.
        check(afterGone.outcome == gone.outcome && afterGone.code == gone.code, "later reads fail the same way");
    }
    manager->StopMonitoring();
    manager.reset();
    dmGantry::ReceiverReaper::Instance().Drain();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // The step reads the findings as they come, through a pipe.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    if (mode == "arrival") return RunArrival(seconds);
    if (mode == "lifecycle") return RunLifecycle(seconds);
    std::fprintf(stderr, "usage: qx-wine-hid-check arrival|lifecycle [seconds]\n");
    return 2;
}
