#include <winsock2.h>

#include <stdexcept>

#include "ServerPlatform.h"

namespace qxbridge {

using tcp = boost::asio::ip::tcp;

std::unique_ptr<tcp::acceptor> AdoptListeningSocket(boost::asio::io_context&, int) {
    throw std::runtime_error("Windows hands no listening sockets to this service.");
}

// Windows' SO_REUSEADDR would let any other program bind the same port beside ours, and which
// of the two then gets a page's connection is up to the system (a well-known way of stealing a
// local service's port); SO_EXCLUSIVEADDRUSE refuses such a bind, and ours too while another
// socket has the port, which is what one service per port wants.
void ClaimPortAlone(tcp::acceptor& acceptor) {
    BOOL on = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0)
        throw boost::system::system_error(::WSAGetLastError(), boost::system::system_category());
}

}  // namespace qxbridge
