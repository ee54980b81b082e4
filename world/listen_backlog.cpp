#include "listen_backlog.h"

#include <httplib.h>
#include <sys/socket.h>

#include <memory>

namespace world {

int bind_with_backlog(httplib::Server &server, const std::string &address) {
    // The library listens with its own short queue; listen() again on the bound socket
    // widens it. The socket is the one the library's own options saw last.
    auto fd = std::make_shared<int>(-1);
    server.set_socket_options([fd](int sock) {
        httplib::default_socket_options(sock);
        *fd = sock;
    });
    const int port = server.bind_to_any_port(address);
    if (port > 0 && *fd >= 0 && ::listen(*fd, kListenBacklog) != 0) return -1;
    return port;
}

}  // namespace world
