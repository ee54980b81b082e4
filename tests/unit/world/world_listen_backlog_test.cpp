// The gateway's listening socket takes a fleet's connections at once: connections that
// arrive before the server accepts any all complete, well past the library's own queue.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "listen_backlog.h"

namespace {

TEST(ListenBacklog, ConnectionsBeforeTheFirstAcceptAllComplete) {
    httplib::Server server;  // bound, never listening: nothing accepts
    const int port = world::bind_with_backlog(server, "127.0.0.1");
    ASSERT_GT(port, 0);
    constexpr int kClients = 200;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int r = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
        fds.push_back(fd);
    }
    // Each handshake completes into the accept queue (the kernel answers for the server).
    int connected = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<bool> done(fds.size(), false);
    while (connected < kClients && std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (done[i]) continue;
            pollfd p{fds[i], POLLOUT, 0};
            if (::poll(&p, 1, 0) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len);
                EXPECT_EQ(err, 0);
                done[i] = true;
                ++connected;
            }
        }
        if (connected < kClients) ::poll(nullptr, 0, 10);
    }
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(connected, kClients);
}

}  // namespace
