// qxlinkd started the way the systemd user socket starts it: the listening socket arrives as
// descriptor 3 with LISTEN_FDS and LISTEN_PID, and the service exits once idle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A listening TCP socket on `address` port 0; its port in `port`.
int Listen(const char* address, uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &where.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 16) != 0) return -1;
    socklen_t length = sizeof where;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    port = ntohs(where.sin_port);
    return fd;
}

// qxlinkd with `socket` as its descriptor 3, as the service manager hands it over.
pid_t StartActivated(int socket, const char* idleExit, int errorPipe = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, socket, 3);
    if (errorPipe >= 0) posix_spawn_file_actions_adddup2(&actions, errorPipe, STDERR_FILENO);
    // The shell's own pid is qxlinkd's after exec, which is what LISTEN_PID must name.
    std::string script = std::string("LISTEN_FDS=1 LISTEN_PID=$$ exec '") + QXLINKD_PATH + "' --idle-exit " + idleExit;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    char* envp[] = {const_cast<char*>("HOME=/nonexistent"), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit status, or -1 when it is still running after `milliseconds`.
int WaitForExit(pid_t pid, int milliseconds) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return -1;
    pollfd exited{pidfd, POLLIN, 0};
    int ready = ::poll(&exited, 1, milliseconds);
    ::close(pidfd);
    int status = 0;
    if (ready != 1 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SocketActivation, ServesOnTheInheritedSocketAndExitsWhenIdle) {
    uint16_t port = 0;
    int socket = Listen("127.0.0.1", port);
    ASSERT_GE(socket, 0);
    pid_t pid = StartActivated(socket, "1");
    ::close(socket);

    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::empty_body> request(http::verb::get, "/status", 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(client, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(client, buffer, response);
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_NE(response.body().find("\"service\":\"qxlinkd\""), std::string::npos);
    client.close();

    // One second without a connection, and it is gone; the socket would start it again.
    int status = WaitForExit(pid, 10000);
    if (status < 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(status, 0);
}

TEST(SocketActivation, RefusesAnInheritedSocketOffLoopback) {
    uint16_t port = 0;
    int socket = Listen("0.0.0.0", port);
    ASSERT_GE(socket, 0);
    int errors[2];
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    pid_t pid = StartActivated(socket, "0", errors[1]);
    ::close(socket);
    ::close(errors[1]);
    int status = WaitForExit(pid, 10000);
    if (status < 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(status, 1);
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(errors[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    ::close(errors[0]);
    EXPECT_NE(text.find("not on a loopback address"), std::string::npos) << text;
}

}  // namespace
