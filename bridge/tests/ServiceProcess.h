// qxlinkd as its own process for the tests that speak to it over a socket: an approved-sites
// file naming kApproved, a virtual bus of its own and short time-outs; the port is read from
// its first line, and its exit status is checked when it is stopped. A page that is not reading
// misses the service's pings, so it is closed once idle for `idleTimeoutSeconds`.
#ifndef QX_BRIDGE_TESTS_SERVICE_PROCESS_H
#define QX_BRIDGE_TESTS_SERVICE_PROCESS_H

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "ApprovedSites.h"

namespace bridgetest {

const char kApproved[] = "https://caches.example:8443";

inline std::string MakeFolder() {
    char pattern[] = "/tmp/qxbridge-test-XXXXXX";
    return mkdtemp(pattern) ? pattern : "";
}

inline size_t CountEntries(const std::string& folder) {
    size_t count = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count;
}

// Starts `argv` with its standard output on a pipe, and `standardInput` (when not -1) as its
// input; the first line it writes, within ten seconds, goes to `line`. The process id, or -1.
inline pid_t SpawnReadingFirstLine(const char* const argv[], char* const envp[], int standardInput, std::string& line) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (standardInput >= 0) posix_spawn_file_actions_adddup2(&actions, standardInput, STDIN_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), envp) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char c;
    pollfd waitFor{out[0], POLLIN, 0};
    while (pid > 0 && ::poll(&waitFor, 1, 10000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    return pid;
}

class Service {
public:
    // `extraEnvironment` adds NAME=value settings to the service's few own.
    explicit Service(const std::string& folder, int idleTimeoutSeconds = 2,
                     const std::vector<std::string>& extraEnvironment = {})
        : bus_(folder + "/bus"), config_(folder + "/config") {
        const std::string& config = config_;
        ::mkdir(config.c_str(), 0700);
        ::mkdir(bus_.c_str(), 0700);
        std::string error;
        EXPECT_TRUE(qxbridge::SaveApprovedSites(config + "/vantrel-qx/approved-sites", {kApproved}, error)) << error;
        std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + config, "QX_VIRTUAL_BUS=" + bus_, "PATH=/usr/bin:/bin"};
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        const std::string idleTimeout = std::to_string(idleTimeoutSeconds);
        const char* argv[] = {QXLINKD_PATH, "--port", "0", "--idle-timeout", idleTimeout.c_str(), "--request-timeout", "2",
                              "--max-connections", "8", nullptr};
        std::string line;
        pid_ = SpawnReadingFirstLine(argv, envp.data(), -1, line);
        EXPECT_GT(pid_, 0) << QXLINKD_PATH;
        std::string::size_type at = line.find("127.0.0.1:");
        EXPECT_NE(at, std::string::npos) << line;
        if (at != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(line.substr(at + 10)));
    }
    ~Service() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "qxlinkd ended with status " << status;
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    uint16_t Port() const { return port_; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    // The directory in which the tests plug in simulated receivers for this service.
    const std::string& Bus() const { return bus_; }
    size_t Descriptors() const { return CountEntries("/proc/" + std::to_string(pid_) + "/fd"); }
    size_t Threads() const { return CountEntries("/proc/" + std::to_string(pid_) + "/task"); }
    // The resident memory, in KiB.
    size_t ResidentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 6, "VmRSS:") == 0) return std::stoul(line.substr(6));
        return 0;
    }
    // Replaces the approved sites; the service sees them from the next connection on.
    void Approve(const std::vector<std::string>& origins) {
        std::string error;
        EXPECT_TRUE(qxbridge::SaveApprovedSites(config_ + "/vantrel-qx/approved-sites", origins, error)) << error;
    }

private:
    std::string bus_;
    std::string config_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// A service of its own for each test, in a folder removed afterwards. Tests whose pages sit
// unread while others work give an idle time-out that outlasts them.
class ServiceTest : public ::testing::Test {
protected:
    explicit ServiceTest(int idleTimeoutSeconds) : idleTimeoutSeconds_(idleTimeoutSeconds) {}
    void SetUp() override {
        folder_ = MakeFolder();
        ASSERT_FALSE(folder_.empty());
        service_.reset(new Service(folder_, idleTimeoutSeconds_));
    }
    void TearDown() override {
        service_.reset();
        std::string command = "rm -rf '" + folder_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    boost::asio::io_context io_;
    std::string folder_;
    std::unique_ptr<Service> service_;

private:
    const int idleTimeoutSeconds_;
};

using Page = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// A page of `origin` connected to `service`; throws boost::beast::system_error (upgrade_declined)
// when the service refuses it.
inline Page OpenPage(boost::asio::io_context& io, const Service& service, const std::string& origin = kApproved) {
    Page page(io);
    page.next_layer().connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), service.Port()));
    page.set_option(boost::beast::websocket::stream_base::decorator(
        [origin](boost::beast::websocket::request_type& request) { request.set(boost::beast::http::field::origin, origin); }));
    page.handshake(service.Host(), "/");
    page.text(true);
    return page;
}

// Waits until `done` holds, re-checking every 50 ms, for at most `limit`.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace bridgetest

#endif
