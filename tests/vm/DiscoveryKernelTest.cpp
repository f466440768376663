// Discovery and device changes end to end against the kernel: a receiver that uhid plugs in
// reaches the library through hidraw and the udev monitor, is identified over its reports, and
// its unplugging removes it. Needs /dev/uhid and root (scripts/vm-test.sh).
#include <gtest/gtest.h>

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <memory>
#include <string>

#include "ClientHarness.h"
#include "Uevent.h"
#include "UhidReceiver.h"

namespace {

using boost::chrono::seconds;
using sim::uhid::DeviceDescription;
using sim::uhid::UhidReceiver;

// Whether a hidraw node exists whose HID device is named `name` (sysfs, not libudev).
bool HidrawNodeNamed(const std::string& name) {
    DIR* classDir = ::opendir("/sys/class/hidraw");
    if (classDir == nullptr) return false;
    bool found = false;
    while (dirent* entry = ::readdir(classDir)) {
        const std::string node = entry->d_name;
        if (node.compare(0, 6, "hidraw") != 0) continue;
        std::ifstream file("/sys/class/hidraw/" + node + "/device/uevent");
        std::stringstream text;
        text << file.rdbuf();
        const auto properties = dmGantry::platform::hidraw::ParseUevent(text.str());
        const auto hidName = properties.find("HID_NAME");
        if (hidName != properties.end() && hidName->second == name && ::access(("/dev/" + node).c_str(), F_OK) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(classDir);
    return found;
}

// Waits for that node, blocking on node creation in /dev. libudev is left to the device
// library in this process: it keeps unguarded state of its own, and the library's copy of the
// backend holds the only lock around it.
bool WaitForHidrawNodeNamed(const std::string& name, int timeoutMs) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    ::inotify_add_watch(watch, "/dev", IN_CREATE | IN_ATTRIB);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool found = false;
    while (!(found = HidrawNodeNamed(name))) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[1] = {{watch, POLLIN, 0}};
        if (::poll(fds, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char events[4096];
        while (::read(watch, events, sizeof events) > 0) {}
    }
    ::close(watch);
    return found;
}

class DiscoveryKernel : public ::testing::Test {
protected:
    void SetUp() override {
        const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (fd < 0) GTEST_SKIP() << "Needs /dev/uhid (scripts/vm-test.sh runs this inside a VM that has it).";
        ::close(fd);
    }

    static std::unique_ptr<UhidReceiver> Plug(const std::string& serial) {
        sim::Config config;
        config.identity.serial = serial;
        DeviceDescription description;
        description.name = "QX receiver " + serial;
        description.serial = serial;
        return std::unique_ptr<UhidReceiver>(new UhidReceiver(config, description));
    }

    static size_t IndexOf(const std::vector<client::Event>& events, const std::string& kind, const std::string& serial) {
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i].kind == kind && events[i].serial == serial) return i;
        return events.size();
    }

    // What the observer was told, for failure messages.
    static std::string Describe(const std::vector<client::Event>& events) {
        std::string text = "events:";
        for (const client::Event& event : events) text += " " + event.kind + "(" + event.serial + ")";
        return text;
    }

    static std::string Utf8(const icu::UnicodeString& text) {
        std::string out;
        text.toUTF8String(out);
        return out;
    }

    client::HostWindow host;
};

TEST_F(DiscoveryKernel, ReceiverPluggedInWhileMonitoringIsAnnouncedIdentifiedAndRemoved) {
    client::RecordingObserver observer(host.Handle());
    boost::shared_ptr<dmGantry::DeviceManager> manager = dmGantry::DeviceManagerFactory::CreateDeviceManager(&observer);
    manager->StartMonitoring();
    ASSERT_TRUE(manager->IsMonitoring());
    EXPECT_TRUE(observer.Events().empty());

    std::unique_ptr<UhidReceiver> receiver = Plug("QXVM1001");
    ASSERT_TRUE(client::DispatchUntil([&] { return observer.Find("ready", "QXVM1001") != nullptr; }, seconds(20)))
        << "The plugged-in receiver was not announced as ready; " << Describe(observer.Events());
    const std::vector<client::Event> events = observer.Events();
    const size_t arrived = IndexOf(events, "arrived", "QXVM1001");
    const size_t ready = IndexOf(events, "ready", "QXVM1001");
    ASSERT_LT(arrived, events.size());
    EXPECT_LT(arrived, ready);
    EXPECT_TRUE(events[arrived].onOwnerThread);
    EXPECT_EQ(events[arrived].device, events[ready].device);
    EXPECT_EQ(events.size(), IndexOf(events, "failed", "QXVM1001"));

    const boost::shared_ptr<dmGantry::Device> device = events[arrived].device;
    EXPECT_EQ("QX receiver QXVM1001", Utf8(device->GetProduct()));  // the HID name
    EXPECT_EQ("QX 320", Utf8(device->GetModelName()));               // learnt over the reports
    EXPECT_EQ(QX_RECEIVER_VENDOR_ID, device->GetVendorId());
    EXPECT_TRUE(device->IsPresent());

    // Unplugged: its reads fail at once, so it is usually reported failed (from its own thread)
    // before the device-change pass finds it gone (on the owner thread); either ends it.
    receiver->Unplug();
    ASSERT_TRUE(client::DispatchUntil([&] {
        return observer.Find("removed", "QXVM1001") != nullptr || observer.Find("failed", "QXVM1001") != nullptr;
    }, seconds(10))) << "The unplugged receiver was neither removed nor reported failed; " << Describe(observer.Events());
    if (const std::unique_ptr<client::Event> removed = observer.Find("removed", "QXVM1001")) {
        EXPECT_TRUE(removed->onOwnerThread);
        EXPECT_EQ(device, removed->device);
    }
    if (const std::unique_ptr<client::Event> failed = observer.Find("failed", "QXVM1001")) {
        EXPECT_FALSE(failed->onOwnerThread);
        EXPECT_EQ(device, failed->device);
    }
    EXPECT_FALSE(device->IsPresent());
    manager->StopMonitoring();
}

TEST_F(DiscoveryKernel, ReceiverPresentAtStartIsAnnouncedByStartMonitoringItself) {
    std::unique_ptr<UhidReceiver> receiver = Plug("QXVM1002");
    ASSERT_TRUE(WaitForHidrawNodeNamed("QX receiver QXVM1002", 10000)) << "No hidraw node appeared.";

    client::RecordingObserver observer(host.Handle());
    boost::shared_ptr<dmGantry::DeviceManager> manager = dmGantry::DeviceManagerFactory::CreateDeviceManager(&observer);
    manager->StartMonitoring();
    // The first pass runs inside StartMonitoring: no message had to be dispatched for this.
    const std::unique_ptr<client::Event> arrived = observer.Find("arrived", "QXVM1002");
    ASSERT_NE(nullptr, arrived);
    EXPECT_TRUE(arrived->onOwnerThread);
    ASSERT_TRUE(client::DispatchUntil([&] { return observer.Find("ready", "QXVM1002") != nullptr; }, seconds(20)))
        << "The receiver that was present at start was not announced as ready.";
    manager->StopMonitoring();
    receiver.reset();
}

}  // namespace
