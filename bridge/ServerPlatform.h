// The two places where the network loop's listening sockets differ by platform: ServerPosix.cpp
// (socket activation hands over sockets; SO_REUSEADDR lets a restarted service bind while the
// old one's connections linger) and ServerWin32.cpp (no handed-over sockets; SO_EXCLUSIVEADDRUSE,
// since there SO_REUSEADDR would let another program bind the same port and take the pages'
// connections). Called on the thread that constructs the Server.
#ifndef QX_BRIDGE_SERVER_PLATFORM_H
#define QX_BRIDGE_SERVER_PLATFORM_H

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qxbridge {

// A listening TCP socket inherited from the service manager, as an acceptor; throws
// std::runtime_error with a sentence when it is not a TCP socket.
std::unique_ptr<boost::asio::ip::tcp::acceptor> AdoptListeningSocket(boost::asio::io_context& io, int socket);

// On an opened, not yet bound acceptor: the options under which no other program shares its port.
void ClaimPortAlone(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace qxbridge

#endif
