// Opening and closing the gateway connection.
#include <regex>

#include "app_common.h"
#include "gateway_fixture.h"
#include "token_request.h"

namespace {

using gwtest::GatewayTest;
using fakenp::sockets::Op;

constexpr char kConnected[] = "Connection to server created successfully\r\n";

// Follows one connection from lookup to close: the TLS options are set, a single secure socket is
// connected to the gateway's address, and cleanUp() closes it without printing.
TEST_F(GatewayTest, ConnectsWithTheGatewaysTlsParametersAndName) {
    g_ulDestinationIP = 0x0a0b0c0d;  // the NTP server's, from the time step
    fakenp::sockets::script({});

    EXPECT_EQ(ConnectToHTTPServer(&cli_), 0);
    EXPECT_EQ(console(), kConnected);
    // A different address was stored beforehand, so this shows that the lookup's result replaced
    // it.
    EXPECT_EQ(g_ulDestinationIP, gwtest::kGatewayIp);

    const auto socks = fakenp::sockets::sockets();
    ASSERT_EQ(socks.size(), 1u);
    EXPECT_EQ(socks[0].protocol, SL_SEC_SOCKET);

    ASSERT_TRUE(fakenp::sockets::option(SL_SO_SECMETHOD));
    EXPECT_EQ(*fakenp::sockets::option(SL_SO_SECMETHOD), std::string(1, '\x03'));
    ASSERT_TRUE(fakenp::sockets::option(SL_SO_SECURE_MASK));
    const std::string mask = *fakenp::sockets::option(SL_SO_SECURE_MASK);
    ASSERT_EQ(mask.size(), 4u);
    // The option is held as raw bytes; copying the four of them gives the number in host order
    // without an unaligned read.
    uint32_t maskValue = 0;
    std::memcpy(&maskValue, mask.data(), 4);
    EXPECT_EQ(maskValue, 4u);

    // The CA file name with its NUL, nothing past the 16-byte field.
    ASSERT_TRUE(fakenp::sockets::option(SL_SO_SECURE_FILES_CA_FILE_NAME));
    const std::string ca = *fakenp::sockets::option(SL_SO_SECURE_FILES_CA_FILE_NAME);
    const std::string caName(SETTING_CA_FILE);
    EXPECT_LE(ca.size(), static_cast<size_t>(HTTPCli_FILE_NAME_SIZE));
    ASSERT_GE(ca.size(), caName.size());
    EXPECT_EQ(ca.substr(0, caName.size()), caName);
    // The search gives npos when only NULs, or nothing at all, follow the name.
    EXPECT_EQ(ca.find_first_not_of('\0', caName.size()), std::string::npos);

    // The certificate is checked against the gateway's own name.
    ASSERT_TRUE(fakenp::sockets::option(SL_SO_SECURE_DOMAIN_NAME));
    const std::string name = *fakenp::sockets::option(SL_SO_SECURE_DOMAIN_NAME);
    // Cut at the first NUL; without one, find() gives npos and substr() takes the whole value.
    EXPECT_EQ(name.substr(0, name.find('\0')), SETTING_GATEWAY_HOST);

    const auto to = fakenp::sockets::connected_to();
    ASSERT_TRUE(to);
    EXPECT_EQ(to->sin_family, SL_AF_INET);
    // Port and address are held in network byte order, so the expected values are converted as
    // well.
    EXPECT_EQ(to->sin_port, sl_Htons(443));
    EXPECT_EQ(to->sin_addr.s_addr, sl_Htonl(gwtest::kGatewayIp));

    EXPECT_EQ(cleanUp(&cli_), 0);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fakenp::sockets::open_sockets(), 0);
    EXPECT_EQ(fakenp::bad_closes(), 0);
}

// A failed lookup has its own result because the object is then not constructed, and the caller
// must not pass it on to the request steps or cleanUp().
TEST_F(GatewayTest, LookupFailureLeavesTheObjectUntouched) {
    fakenp::reset();  // no host in the name table
    g_ulDestinationIP = 0x0a0b0c0d;
    std::memset(&cli_, 0xA5, sizeof cli_);
    HTTPCli_Struct pattern;
    std::memset(&pattern, 0xA5, sizeof pattern);

    EXPECT_EQ(ConnectToHTTPServer(&cli_), GET_HOST_IP_FAILED);

    const std::string out = console();
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(Error \[-2012\] at line \[\d+\] in function \[ConnectToHTTPServer\]  \n\r)")))
        << out;
    // Both objects were filled with 0xA5 byte by byte, padding included, so a single changed byte
    // shows up here.
    EXPECT_EQ(std::memcmp(&cli_, &pattern, sizeof cli_), 0);
    EXPECT_EQ(g_ulDestinationIP, 0x0a0b0c0du);
    EXPECT_EQ(fakenp::sockets::calls(Op::Socket), 0);
    EXPECT_TRUE(fakenp::sockets::options().empty());
}

struct ConnectFailure {
    const char *name;
    // A plain function pointer, which the captureless lambdas in the table convert to; it sets up
    // the failure before the connect.
    void (*arrange)();
    int expected;
};
void PrintTo(const ConnectFailure &c, std::ostream *os) { *os << c.name; }  // the case's name, not its bytes

class ConnectFailureTest : public GatewayTest, public ::testing::WithParamInterface<ConnectFailure> {};

// Unlike after a failed lookup, the object can still be used here: a request on it fails cleanly
// without sending anything, and cleanUp() accepts it without a bad close.
TEST_P(ConnectFailureTest, LeavesAConstructedUnconnectedObject) {
    GetParam().arrange();
    // A good reply is waiting, so the request below does not fail for want of one.
    fakenp::sockets::script({"HTTP/1.1 200 OK\r\n\r\n"});
    // Garbage instead of zeros, so a field that construction left unset would not pass as cleared.
    std::memset(&cli_, 0xA5, sizeof cli_);

    EXPECT_EQ(ConnectToHTTPServer(&cli_), GetParam().expected);
    EXPECT_EQ(console(), "Connection to server failed. error(" + std::to_string(GetParam().expected) + ")\n\r");
    EXPECT_EQ(fakenp::sockets::open_sockets(), 0);

    // Constructed: the request fails at its send step, and cleanUp takes it.
    EXPECT_LT(HTTPGetMethod(&cli_), 0);
    EXPECT_EQ(console(), "Failed to send HTTP GET request.\n\r");
    EXPECT_EQ(cleanUp(&cli_), 0);
    EXPECT_EQ(fakenp::bad_closes(), 0);
    EXPECT_TRUE(fakenp::sockets::sends().empty());
}

// The expected code tells which stage failed: connecting for a refusal, security for a refused TLS
// option, and the socket when none could be opened.
INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectFailureTest,
    ::testing::Values(
        ConnectFailure{"refused", [] { fakenp::sockets::fail(Op::Connect, SL_ECONNREFUSED); },
                       HTTPCli_ECONNECTFAILURE},
        ConnectFailure{"method_refused", [] { fakenp::sockets::refuse_option(SL_SO_SECMETHOD); },
                       HTTPCli_ESECURITYFAILURE},
        ConnectFailure{"mask_refused", [] { fakenp::sockets::refuse_option(SL_SO_SECURE_MASK); },
                       HTTPCli_ESECURITYFAILURE},
        ConnectFailure{"ca_file_refused",
                       [] { fakenp::sockets::refuse_option(SL_SO_SECURE_FILES_CA_FILE_NAME); },
                       HTTPCli_ESECURITYFAILURE},
        ConnectFailure{"no_socket", [] { fakenp::sockets::fail(Op::Socket, SL_ENSOCK); },
                       HTTPCli_ESOCKETFAILURE}),
    gwtest::caseName);

// cli_ is used again without being cleared in between, so cleanUp() must leave it fit for the next
// connect. Two lookups and two sockets for two runs show that neither the address nor the socket
// is carried over.
TEST_F(GatewayTest, EachRunConnectsAfresh) {
    for (int run = 0; run < 2; ++run) {
        fakenp::sockets::script({});
        EXPECT_EQ(ConnectToHTTPServer(&cli_), 0);
        EXPECT_EQ(cleanUp(&cli_), 0);
    }
    EXPECT_EQ(console(), std::string(kConnected) + kConnected);
    EXPECT_EQ(fakenp::sockets::calls(Op::Dns), 2);
    EXPECT_EQ(fakenp::sockets::calls(Op::Socket), 2);
    EXPECT_EQ(fakenp::sockets::open_sockets(), 0);
}

}  // namespace
