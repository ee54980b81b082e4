/*
 * Drives a running world from the outside, over HTTPS and over UDP. Requests go through the real
 * curl binary, whose printed output is split back into body, status and content type; token
 * requests build on that path. Time queries use a plain datagram socket, and the big-endian
 * readers pick fields out of the raw reply. No state is kept between calls, so a caller needs
 * nothing but a started world.
 */
#include "world_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace world_test {

namespace {

// Looks the name up in the world's description; a service that no host offers gives an empty
// string.
std::string host_of(const World &w, const std::string &service) {
    const nlohmann::json d = w.description();
    for (const auto &h : d["hosts"])
        if (h.value("service", "") == service) return h["name"];
    return "";
}

}  // namespace

CurlResult curl(const World &w, const std::string &service, const std::string &path,
                const std::vector<std::string> &extra) {
    const std::string host = host_of(w, service);
    const std::string port = std::to_string(w.port(service));
    // --resolve ties the host name to the address, so curl still checks the certificate against
    // the name.
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "10", "--cacert", w.ca_file().string(),
                                  "--resolve", host + ":" + port + ":" + w.address(service), "-w",
                                  "\n%{http_code} %{content_type}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The URL (a token path holds the client secret) goes in curl's configuration on its
    // standard input: the process list shows every argument to every local user.
    std::string url = "https://" + host + ":" + port + path, quoted;
    // Inside a quoted configuration value curl reads backslash as an escape, so a\"b must be sent
    // for a"b.
    for (char ch : url) {
        if (ch == '"' || ch == '\\') quoted.push_back('\\');
        quoted.push_back(ch);
    }
    argv.insert(argv.end(), {"-K", "-"});
    ProcessResult r = world_fixture::run_process(argv, std::chrono::seconds(20), "url = \"" + quoted + "\"\n");
    CurlResult c;
    c.exit_code = r.exit_code;
    c.err = r.err;
    // The -w trailer comes last, so newlines in the body do no harm: {"a":1} puts nl at 7, the
    // status at 8 and the type at 12.
    size_t nl = r.out.rfind('\n');
    if (nl != std::string::npos) {
        c.body = r.out.substr(0, nl);
        c.status = std::atoi(r.out.c_str() + nl + 1);
        size_t sp = r.out.find(' ', nl);
        if (sp != std::string::npos) c.content_type = r.out.substr(sp + 1);
    }
    return c;
}

std::string token_path(const std::string &secret) {
    return "/v1/oauth/token?client_id=" + kClientId + "&client_secret=" + secret +
           "&grant_type=client_credentials&scope=SMS";
}

std::string fetch_token(const World &w) {
    CurlResult r = curl(w, "gateway", token_path());
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("access_token") ? j["access_token"].get<std::string>() : "";
}

std::optional<SntpReply> sntp_query(const World &w, uint8_t version, uint64_t transmit, int wait_ms) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(w.port("ntp"));
    inet_pton(AF_INET, w.address("ntp").c_str(), &to.sin_addr);
    uint8_t req[48] = {};
    // Leap 0, version, mode 3 (client): version 4 gives 0x23.
    req[0] = static_cast<uint8_t>(version << 3 | 3);
    for (int i = 0; i < 8; ++i) req[40 + i] = static_cast<uint8_t>(transmit >> (56 - 8 * i));
    ::sendto(s, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd p{s, POLLIN, 0};
    std::optional<SntpReply> reply;
    if (::poll(&p, 1, wait_ms) == 1) {
        uint8_t buf[512];
        sockaddr_in from{};
        socklen_t n = sizeof from;
        ssize_t got = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &n);
        // An empty datagram still counts as a reply.
        if (got >= 0) reply = SntpReply{std::vector<uint8_t>(buf, buf + got), ntohs(from.sin_port)};
    }
    ::close(s);
    return reply;
}

// Needs at + 3 < b.size(); the indexing is unchecked.
uint32_t be32(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

uint64_t be64(const std::vector<uint8_t> &b, size_t at) { return uint64_t(be32(b, at)) << 32 | be32(b, at + 4); }

}  // namespace world_test
