#include "HidrawBackend.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <libudev.h>

#include "FdStream.h"
#include "ReportDescriptor.h"
#include "Uevent.h"

namespace dmGantry {
namespace platform {
namespace hidraw {

namespace {

// libudev keeps process-wide state of its own (the seed of its hash tables, filled lazily
// from getrandom()) that it does not guard, even across separate contexts; every call into it
// here holds this lock. Recursive, because objects are released inside locked regions.
boost::recursive_mutex& UdevLock() {
    static boost::recursive_mutex lock;
    return lock;
}
using UdevGuard = boost::unique_lock<boost::recursive_mutex>;

struct UdevDeleter {
    void operator()(udev* u) const { UdevGuard guard(UdevLock()); udev_unref(u); }
    void operator()(udev_device* d) const { UdevGuard guard(UdevLock()); udev_device_unref(d); }
    void operator()(udev_enumerate* e) const { UdevGuard guard(UdevLock()); udev_enumerate_unref(e); }
    void operator()(udev_monitor* m) const { UdevGuard guard(UdevLock()); udev_monitor_unref(m); }
};
using Udev = std::unique_ptr<udev, UdevDeleter>;
using UdevDevice = std::unique_ptr<udev_device, UdevDeleter>;
using UdevEnumerate = std::unique_ptr<udev_enumerate, UdevDeleter>;
using UdevMonitor = std::unique_ptr<udev_monitor, UdevDeleter>;

const char DevicePathPrefix[] = "/dev/hidraw";

UniqueFd OpenNode(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
}

UeventProperties ReadUevent(udev_device* device) {
    const char* syspath = udev_device_get_syspath(device);
    if (syspath == nullptr) return UeventProperties();
    std::ifstream file(std::string(syspath) + "/uevent");
    std::stringstream text;
    text << file.rdbuf();
    return ParseUevent(text.str());
}

// The HID device above a hidraw node (a parent, not owned: it lives as long as the child).
udev_device* HidParent(udev_device* hidrawDevice) {
    return udev_device_get_parent_with_subsystem_devtype(hidrawDevice, "hid", nullptr);
}

bool ReadDescriptor(int fd, ReportLengths& lengths, bool& readable) {
    int size = 0;
    hidraw_report_descriptor descriptor = {};
    readable = ::ioctl(fd, HIDIOCGRDESCSIZE, &size) >= 0 && size > 0 &&
               size <= HID_MAX_DESCRIPTOR_SIZE;
    if (readable) {
        descriptor.size = static_cast<uint32_t>(size);
        readable = ::ioctl(fd, HIDIOCGRDESC, &descriptor) >= 0;
    }
    return readable && ComputeReportLengths(descriptor.value, descriptor.size, lengths);
}

std::optional<std::string> SysAttr(udev_device* device, const char* name) {
    const char* value = udev_device_get_sysattr_value(device, name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The strings of the device behind an open node, looked up through its device number so that
// they belong to the node that was actually opened.
HidStrings LookUpStrings(int fd) {
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return HidStrings();
    UdevGuard guard(UdevLock());
    Udev context(udev_new());
    if (!context) return HidStrings();
    UdevDevice node(udev_device_new_from_devnum(context.get(), 'c', status.st_rdev));
    udev_device* hid = node ? HidParent(node.get()) : nullptr;
    if (hid == nullptr) return HidStrings();
    const UeventProperties properties = ReadUevent(hid);
    HidId id;
    const auto hidId = properties.find("HID_ID");
    if (hidId == properties.end() || !ParseHidId(hidId->second, id)) return HidStrings();
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(hid, "usb", "usb_device");
    UsbStrings usbStrings;
    if (usb != nullptr) {
        usbStrings.manufacturer = SysAttr(usb, "manufacturer");
        usbStrings.product = SysAttr(usb, "product");
        usbStrings.serial = SysAttr(usb, "serial");
    }
    return ChooseStrings(id, usb != nullptr ? &usbStrings : nullptr, properties);
}

class HidrawControl : public HidControl {
public:
    HidrawControl(UniqueFd fd, HidStrings strings) : fd_(std::move(fd)), strings_(std::move(strings)) {}

    // hidraw keeps its own fixed report queue per open file; there is nothing to ask for.
    bool SetNumInputBuffers(uint32_t) override { return false; }
    bool GetManufacturerString(std::string& out) override { return Give(strings_.manufacturer, out); }
    bool GetProductString(std::string& out) override { return Give(strings_.product, out); }
    bool GetSerialNumberString(std::string& out) override { return Give(strings_.serial, out); }

    CapsStatus GetReportLengths(uint16_t& inputLength, uint16_t& outputLength) override {
        ReportLengths lengths;
        bool readable = false;
        if (!ReadDescriptor(fd_.Get(), lengths, readable)) return readable ? CapsFailed : NoPreparsedData;
        inputLength = lengths.input;
        outputLength = lengths.output;
        return CapsOk;
    }

private:
    static bool Give(const std::optional<std::string>& value, std::string& out) {
        if (!value) return false;
        out = *value;
        return true;
    }

    UniqueFd fd_;
    HidStrings strings_;
};

// Watches the hidraw subsystem on a thread of its own. Runs until destroyed.
class UdevMonitorWatch : public DeviceChangeWatch {
public:
    UdevMonitorWatch(Udev context, UdevMonitor monitor, UniqueFd stop, DeviceChangeCallback callback)
        : context_(std::move(context)), monitor_(std::move(monitor)), stop_(std::move(stop)),
          callback_(std::move(callback)), worker_(&UdevMonitorWatch::Run, this) {}

    ~UdevMonitorWatch() override {
        const uint64_t one = 1;
        ssize_t written;
        do {
            written = ::write(stop_.Get(), &one, sizeof one);
        } while (written < 0 && errno == EINTR);
        worker_.join();
    }

private:
    void Run() {
        int monitorFd;
        {
            UdevGuard guard(UdevLock());
            monitorFd = udev_monitor_get_fd(monitor_.get());
        }
        for (;;) {
            pollfd fds[2] = {{monitorFd, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;  // the monitor cannot be waited on any more: no more device changes
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents & POLLNVAL) return;
            // POLLERR is the netlink socket's overflow (ENOBUFS) after a burst of events: the
            // receive below clears it, and since changes were lost a pass is due all the same.
            const bool overflowed = (fds[0].revents & POLLERR) != 0;
            if (!overflowed && (fds[0].revents & POLLIN) == 0) continue;
            {
                UdevGuard guard(UdevLock());
                UdevDevice changed(udev_monitor_receive_device(monitor_.get()));
                if (!changed && !overflowed) continue;
            }
            try {
                callback_();
            } catch (...) {
                // Nothing may leave the watch thread; the next change posts again.
            }
        }
    }

    Udev context_;
    UdevMonitor monitor_;
    UniqueFd stop_;
    DeviceChangeCallback callback_;
    boost::thread worker_;
};

class HidrawBackend : public HidBackend {
public:
    void Enumerate(std::vector<HidInterfacePath>& out) override {
        UdevGuard guard(UdevLock());
        Udev context(udev_new());
        if (!context) return;
        UdevEnumerate enumeration(udev_enumerate_new(context.get()));
        if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "hidraw") < 0 ||
            udev_enumerate_scan_devices(enumeration.get()) < 0) {
            return;
        }
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get())) {
            UdevDevice node(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
            if (!node) continue;
            const char* devnode = udev_device_get_devnode(node.get());
            udev_device* hid = HidParent(node.get());
            if (devnode == nullptr || hid == nullptr || udev_device_get_sysname(hid) == nullptr) continue;
            const UeventProperties properties = ReadUevent(hid);
            const auto hidId = properties.find("HID_ID");
            HidId id;
            if (hidId == properties.end() || !ParseHidId(hidId->second, id)) continue;
            out.push_back(HidInterfacePath{BuildInstanceId(id, udev_device_get_sysname(hid)), devnode});
        }
    }

    bool Claims(const std::string& devicePath) const override {
        return devicePath.compare(0, sizeof DevicePathPrefix - 1, DevicePathPrefix) == 0;
    }

    std::unique_ptr<HidControl> OpenControl(const std::string& devicePath) override {
        UniqueFd fd = OpenNode(devicePath);
        if (!fd.Valid()) return nullptr;
        HidStrings strings = LookUpStrings(fd.Get());
        return std::unique_ptr<HidControl>(new HidrawControl(std::move(fd), std::move(strings)));
    }

    std::unique_ptr<HidStream> OpenStream(const std::string& devicePath) override {
        UniqueFd fd = OpenNode(devicePath);
        if (!fd.Valid()) return nullptr;
        // An unreadable descriptor fails the report lengths on the control handle; until then
        // the stream assumes the usual unnumbered reports.
        ReportLengths lengths;
        bool readable = false;
        const bool numbered = ReadDescriptor(fd.Get(), lengths, readable) && lengths.numbered;
        return std::unique_ptr<HidStream>(new FdStream(std::move(fd), !numbered));
    }

    bool Probe(const std::string& devicePath) override {
        // hidraw admits any number of openers, so the receiver's own handles do not matter.
        return OpenNode(devicePath).Valid();
    }

    std::unique_ptr<DeviceChangeWatch> WatchDeviceChanges(DeviceChangeCallback callback) override {
        UdevGuard guard(UdevLock());
        Udev context(udev_new());
        if (!context) return nullptr;
        // Events from udevd come after its rules ran, so the node's permissions are in place.
        // Without udevd (a bare system, a test VM) its group never hears anything, and the
        // kernel's own events are the only ones there are.
        const char* source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
        UdevMonitor monitor(udev_monitor_new_from_netlink(context.get(), source));
        if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor.get()) < 0) {
            return nullptr;
        }
        UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stop.Valid()) return nullptr;
        return std::unique_ptr<DeviceChangeWatch>(
            new UdevMonitorWatch(std::move(context), std::move(monitor), std::move(stop), std::move(callback)));
    }
};

}  // namespace
}  // namespace hidraw

std::unique_ptr<HidBackend> CreateHidrawBackend() {
    // Without a udev context there is neither enumeration nor monitoring to offer.
    hidraw::UdevGuard guard(hidraw::UdevLock());
    if (!hidraw::Udev(udev_new())) return nullptr;
    return std::unique_ptr<HidBackend>(new hidraw::HidrawBackend());
}

}  // namespace platform
}  // namespace dmGantry
