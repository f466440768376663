#include "ClientHarness.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fstream>
#else
#include <sys/socket.h>
#include <sys/un.h>
#endif

#include <cstdio>
#include <cstring>

namespace client {
namespace {

using boost::chrono::milliseconds;

const milliseconds kEventTimeout(10000);

class ClientLifecycle : public VirtualBusTest {};

// Listens on the bus but never answers a hello, so every probe of it waits out its second.
#if defined(_WIN32)
// The loopback TCP form of the bus: the file names the port, which accepts and stays silent.
class MuteSocket {
public:
    explicit MuteSocket(const std::string& path) : path_(path) {
        WSADATA data;
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        EXPECT_TRUE(started_);
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        EXPECT_EQ(0, ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address));
        EXPECT_EQ(0, ::listen(socket_, 8));
        int length = sizeof address;
        EXPECT_EQ(0, ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length));
        std::ofstream(path_, std::ios::binary) << "127.0.0.1:" << ntohs(address.sin_port) << "\n";
    }
    ~MuteSocket() {
        ::closesocket(socket_);
        std::remove(path_.c_str());
        if (started_) ::WSACleanup();
    }

private:
    std::string path_;
    SOCKET socket_;
    bool started_;
};
#else
class MuteSocket {
public:
    explicit MuteSocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address));
        EXPECT_EQ(0, ::listen(fd_, 8));
    }
    ~MuteSocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int fd_;
};
#endif

TEST_F(ClientLifecycle, ReceiverPluggedInWhileTheFirstPassRunsIsAnnounced) {
    MuteSocket mute(BusDirectory() + "/0-mute.qxr");
    RecordingObserver observer(host.Handle());
    boost::shared_ptr<dmGantry::DeviceManager> manager =
        dmGantry::DeviceManagerFactory::CreateDeviceManager(nullptr);
    manager->AddObserver(&observer);
    std::unique_ptr<sim::VirtualBusReceiver> late;
    // Plugged in while the first pass is still waiting for the mute socket's answer.
    boost::thread plugger([&] {
        boost::this_thread::sleep_for(milliseconds(300));
        late = Plug("QXL");
    });
    manager->StartMonitoring();
    plugger.join();
    EXPECT_TRUE(DispatchUntil([&] { return observer.Find("arrived", "QXL") != nullptr; }, kEventTimeout));
    manager->RemoveObserver(&observer);
    manager->StopMonitoring();
}

TEST_F(ClientLifecycle, ArrivalReadyHotPlugAndUnplugWhileDispatching) {
    auto a = Plug("QXA");
    RecordingObserver observer(host.Handle());

    boost::shared_ptr<dmGantry::DeviceManager> manager =
        dmGantry::DeviceManagerFactory::CreateDeviceManager(nullptr);
    manager->AddObserver(&observer);
    EXPECT_FALSE(manager->IsMonitoring());
    EXPECT_TRUE(observer.Events().empty());

    manager->StartMonitoring();
    EXPECT_TRUE(manager->IsMonitoring());
    // Announced inside StartMonitoring, on this thread.
    std::unique_ptr<Event> arrivedA = observer.Find("arrived", "QXA");
    ASSERT_TRUE(arrivedA);
    EXPECT_TRUE(arrivedA->onOwnerThread);

    ASSERT_TRUE(DispatchUntil([&] { return observer.Find("ready", "QXA") != nullptr; }, kEventTimeout));
    std::unique_ptr<Event> readyA = observer.Find("ready", "QXA");
    EXPECT_FALSE(readyA->onOwnerThread);
    EXPECT_EQ(readyA->device, arrivedA->device);
    EXPECT_NE(readyA->device->GetModel(), 0);

    // Plugged in while monitoring: seen through the device-change window.
    auto b = Plug("QXB");
    ASSERT_TRUE(DispatchUntil([&] { return observer.Find("ready", "QXB") != nullptr; }, kEventTimeout));
    std::unique_ptr<Event> arrivedB = observer.Find("arrived", "QXB");
    ASSERT_TRUE(arrivedB);
    EXPECT_TRUE(arrivedB->onOwnerThread);

    // Pulled out: the next pass finds it gone, unless its reads failed first.
    a->Unplug();
    ASSERT_TRUE(DispatchUntil([&] {
        return observer.Find("removed", "QXA") != nullptr || observer.Find("failed", "QXA") != nullptr;
    }, kEventTimeout));
    if (std::unique_ptr<Event> removed = observer.Find("removed", "QXA")) {
        EXPECT_TRUE(removed->onOwnerThread);
    }
    if (std::unique_ptr<Event> failed = observer.Find("failed", "QXA")) {
        EXPECT_FALSE(failed->onOwnerThread);
    }

    for (const Event& event : observer.Events()) {
        EXPECT_TRUE(event.serial == "QXA" || event.serial == "QXB") << event.serial;
        EXPECT_FALSE(event.serial == "QXB" && (event.kind == "removed" || event.kind == "failed"));
    }

    manager->RemoveObserver(&observer);
    manager->StopMonitoring();
    EXPECT_FALSE(manager->IsMonitoring());
    manager.reset();
}

TEST_F(ClientLifecycle, TwoManagersSeeEveryChangeAndAStoppedOneSeesNone) {
    RecordingObserver first(host.Handle());
    RecordingObserver second(host.Handle());
    auto m1 = dmGantry::DeviceManagerFactory::CreateDeviceManager(&first);
    auto m2 = dmGantry::DeviceManagerFactory::CreateDeviceManager(&second);
    m1->StartMonitoring();
    m2->StartMonitoring();

    auto b = Plug("QXB");
    ASSERT_TRUE(DispatchUntil([&] {
        return first.Find("ready", "QXB") != nullptr && second.Find("ready", "QXB") != nullptr;
    }, kEventTimeout));
    // Each manager opened its own receiver object.
    const boost::shared_ptr<dmGantry::Device> heldB = second.Find("arrived", "QXB")->device;
    EXPECT_NE(first.Find("arrived", "QXB")->device, heldB);

    m2->StopMonitoring();
    EXPECT_FALSE(m2->IsMonitoring());
    second.Clear();
    auto c = Plug("QXC");
    ASSERT_TRUE(DispatchUntil([&] { return first.Find("arrived", "QXC") != nullptr; }, kEventTimeout));
    EXPECT_TRUE(second.Events().empty());

    // Started again: everything still plugged in is announced as a new object.
    m2->StartMonitoring();
    std::unique_ptr<Event> againB = second.Find("arrived", "QXB");
    ASSERT_TRUE(againB);
    EXPECT_NE(againB->device, heldB);
    EXPECT_TRUE(second.Find("arrived", "QXC") != nullptr);

    m1->RemoveObserver(&first);
    m2->RemoveObserver(&second);
}

TEST_F(ClientLifecycle, ReceiverHeldPastItsManagerFailsIntoNothing) {
    auto a = Plug("QXA");
    RecordingObserver observer(host.Handle());
    // A second manager opens its own receiver object on the same socket. Once unplugged, both
    // objects read the same closed socket on the same schedule and give up after the same number
    // of failed reads, so the witness's DeviceFailed marks when the held one has reported too.
    RecordingObserver witness(host.Handle());
    auto manager = dmGantry::DeviceManagerFactory::CreateDeviceManager(&observer);
    auto witnessManager = dmGantry::DeviceManagerFactory::CreateDeviceManager(&witness);
    manager->StartMonitoring();
    witnessManager->StartMonitoring();
    ASSERT_TRUE(DispatchUntil([&] {
        return observer.Find("ready", "QXA") != nullptr && witness.Find("ready", "QXA") != nullptr;
    }, kEventTimeout));
    boost::shared_ptr<dmGantry::Device> held = observer.Find("ready", "QXA")->device;
    observer.Clear();
    manager.reset();

    // The held receiver now reports its failure to the sink it was given, whose manager is gone.
    a->Unplug();
    EXPECT_FALSE(held->IsPresent());
    ASSERT_TRUE(DispatchUntil([&] { return witness.Find("failed", "QXA") != nullptr; },
                              kEventTimeout));
    EXPECT_TRUE(observer.Events().empty());
    held.reset();
    witnessManager->RemoveObserver(&witness);
}

}  // namespace
}  // namespace client
