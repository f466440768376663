// The simulated receivers of qxlink's receiver-command tests live on a virtual bus of the test
// program's own, made on first use.
#ifndef QX_TOOLS_TESTS_DEVICE_TEST_BUS_H
#define QX_TOOLS_TESTS_DEVICE_TEST_BUS_H

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PosixCompat.h"
#include "VirtualBusReceiver.h"

namespace qxlink {

// One bus per process: the device library reads the variable once. Every receiver removes its
// socket when unplugged, so the directory is empty again at exit.
struct BusDirectory {
    BusDirectory() {
        std::string pattern = ::testing::TempDir() + "qxlink-bus-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data())) {
            path = buffer.data();
            ::setenv("QX_VIRTUAL_BUS", path.c_str(), 1);
        }
    }
    ~BusDirectory() {
        if (!path.empty()) ::rmdir(path.c_str());
    }
    std::string path;
};

inline const std::string& Bus() {
    static const BusDirectory bus;
    return bus.path;
}

inline sim::Config ReceiverConfig() {
    sim::Config config;
    config.identity.firmwareVersion = "2.5.120000";  // comment limit 799
    config.identity.serial = "QXTEST42";
    config.identity.modelName = "QX 320";
    return config;
}

}  // namespace qxlink

#endif
