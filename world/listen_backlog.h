// A listening socket deep enough for a fleet: many devices connect in the same moment
// after an outage, and a short accept queue turns that moment into refused connections.
#pragma once

#include <string>

namespace httplib {
class Server;
}

namespace world {

constexpr int kListenBacklog = 1024;

// server.bind_to_any_port(address), its accept queue then kListenBacklog deep; the
// port, or -1 as bind_to_any_port gives it.
int bind_with_backlog(httplib::Server &server, const std::string &address);

}  // namespace world
