#include <sys/socket.h>

#include <stdexcept>

#include "ServerPlatform.h"

namespace qxbridge {

using tcp = boost::asio::ip::tcp;

std::unique_ptr<tcp::acceptor> AdoptListeningSocket(boost::asio::io_context& io, int socket) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6))
        throw std::runtime_error("A socket handed over by the service manager is not a TCP socket.");
    return std::unique_ptr<tcp::acceptor>(
        new tcp::acceptor(io, address.ss_family == AF_INET ? tcp::v4() : tcp::v6(), socket));
}

// On POSIX systems SO_REUSEADDR only lets a bind pass over connections in TIME_WAIT; a port
// another socket listens on stays refused.
void ClaimPortAlone(tcp::acceptor& acceptor) { acceptor.set_option(tcp::acceptor::reuse_address(true)); }

}  // namespace qxbridge
