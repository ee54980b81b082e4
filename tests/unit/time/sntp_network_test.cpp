// The time step against the emulated network processor and real NTP servers on
// loopback: a small responder of our own, and chronyd from Debian.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "calendar.h"
#include "device_settings.h"
#include "doorbell_settings.h"
#include "host_console.h"
#include "host_netproc.h"
#include "host_os.h"
#include "os_layer.h"
#include "sntp.h"
#include "world_fixture.h"

namespace fs = std::filesystem;

namespace {

// Set by the event handler and polled by the firmware function. Being atomic, the store is visible
// even if the two run on different threads.
std::atomic<bool> g_ipAcquired{false};

}  // namespace

// This test links the time modules alone; these stand in for the connectivity module's
// callbacks and note only what the test waits for.
extern "C" {
void SimpleLinkWlanEventHandler(SlWlanEvent_t *) {}
// Only ever raises the flag; runTimeStepIn lowers it before each run, or a second run would not
// wait for its own address.
void SimpleLinkNetAppEventHandler(SlNetAppEvent_t *e) {
    if (e != nullptr && e->Event == SL_NETAPP_IPV4_IPACQUIRED_EVENT) g_ipAcquired = true;
}
void SimpleLinkSockEventHandler(SlSockEvent_t *) {}
void SimpleLinkGeneralEventHandler(SlDeviceEvent_t *) {}
void SimpleLinkHttpServerCallback(SlHttpServerEvent_t *, SlHttpServerResponse_t *) {}
}

namespace {

// The build's offset ahead of UTC, and the instant it shows as Sat Jun 15 13:04:05 2024
// (2024-06-15 03:04:05 UTC at the default +10 h).
constexpr long long kLocalOffset = SETTING_LOCAL_OFFSET_S;
// Worked out in signed 64-bit arithmetic, so an offset behind UTC also works, then narrowed to the
// 32-bit NTP field. With an offset of 0 it gives 3927445445, which is 13:04:05 UTC.
constexpr uint32_t kNtpJune2024 = static_cast<uint32_t>(3927409445LL + 36000 - kLocalOffset);

// Port 0 lets the system choose a free port, which localPort then reports. The caller owns the
// descriptor; -1 means failure with nothing left open. Close-on-exec keeps the socket out of the
// chronyd process started later.
int udpSocketOnLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Returns the port in host order. The address starts zeroed, so a failed query, for instance on
// descriptor -1, gives 0.
uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

int udpSocketOn(const char *address) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// A bare SNTP server: answers every client request with a fixed transmit time, or
// stays silent. With strays, the same answer goes out first from another port and
// from another address, as a spoofer racing the server would send it. Polls in short
// steps so that it stops promptly.
class SmallResponder {
public:
    explicit SmallResponder(uint32_t transmit, bool silent = false, bool strays = false)
        : transmit_(transmit), silent_(silent), fd_(udpSocketOnLoopback(0)) {
        if (strays) {
            strayFds_[0] = udpSocketOnLoopback(0);
            strayFds_[1] = udpSocketOn("127.0.0.3");
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~SmallResponder() {
        stop_ = true;
        thread_.join();
        for (int fd : {fd_, strayFds_[0], strayFds_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    bool ok() const { return fd_ >= 0 && (strayFds_[0] >= 0) == (strayFds_[1] >= 0); }
    uint16_t port() const { return localPort(fd_); }
    int requests() const { return requests_; }

private:
    void serve() {
        while (!stop_ && fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            unsigned char req[128];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 48 || (req[0] & 7) != 3) continue;
            ++requests_;
            if (silent_) continue;
            unsigned char r[48] = {};
            r[0] = static_cast<unsigned char>((req[0] & 0x38) | 4);
            r[1] = 1;
            std::memcpy(r + 24, req + 40, 8);
            for (int i = 0; i < 4; ++i) r[40 + i] = static_cast<unsigned char>(transmit_ >> (24 - 8 * i));
            for (int stray : strayFds_) {
                if (stray >= 0) ::sendto(stray, r, sizeof r, 0, reinterpret_cast<sockaddr *>(&from), len);
            }
            ::sendto(fd_, r, sizeof r, 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    uint32_t transmit_;
    bool silent_;
    int fd_;
    int strayFds_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    // Declared last, after everything serve reads, so those members are initialised before the
    // thread is.
    std::thread thread_;
};

// A world of one access point and the NTP server's name on loopback, with the
// processor's waits scaled down a hundredfold.
class TimeWorld : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/time_world_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "device" / "fs");
    }
    void TearDown() override {
        // Shut down the emulated processor before deleting the directory it was started on. The
        // error code overload keeps a failed removal from throwing out of the teardown.
        hostnetproc::shutdown();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Maps the server's port 123 to the port actually in use, so the code under test keeps
    // addressing 123. Call it before runTimeStep, which reads the directory; the temporary stream
    // is closed at the end of the statement, so the file is complete by then.
    void writeWorld(uint16_t ntpPort) {
        std::ofstream(dir_ / "world.json")
            << R"({"time_scale": 0.01,
  "access_points": [{"ssid": "BN", "security": 2, "passphrase": "HarbourLk42",
    "bssid": "00:1a:2b:3c:4d:5e", "present": true,
    "ip": "192.168.1.5", "gateway": "192.168.1.1", "dns": "192.168.1.1"}],
  "hosts": [{"name": "ntp.example.net", "address": "127.0.0.1", "ports": {"123": )"
            << ntpPort << "}}],\n  \"faults\": []}\n";
    }

    struct Outcome {
        // Starts at 1, which no test here expects, so a run that gives up before the exchange
        // cannot pass for a success.
        long result = 1;
        int readBack = 1;
        SlDateTime_t clock{};
        std::string console;
    };

    // Joins the access point, runs the time step once, reads the clock back.
    Outcome runTimeStep(int attempts = 1) {
        return runTimeStepIn(dir_, attempts);
    }

    // Starts the processor afresh on the given world, runs the firmware function to its end and
    // collects what it printed. The firmware steps depend on each other: start, join, wait for an
    // address, exchange, read back. A return inside the lambda leaves only that function, so the
    // console is still collected and the checks below still report.
    Outcome runTimeStepIn(const fs::path &world, int attempts = 1) {
        Outcome out;
        std::string error;
        // Drops the processor of an earlier run, which matters to the test that calls this in a
        // loop.
        hostnetproc::shutdown();
        if (!hostnetproc::init({(world / "device").string(), world.string()}, &error)) {
            ADD_FAILURE() << error;
            return out;
        }
        g_ipAcquired = false;
        hostconsole::capture(true);
        bool finished = hostos::run_firmware([&] {
            if (sl_Start(nullptr, nullptr, nullptr) < 0) return;
            // 11 is the passphrase length without its terminator, as 2 is that of the network name
            // below.
            SlSecParams_t sec{SL_SEC_TYPE_WPA_WPA2,
                              const_cast<_i8 *>(reinterpret_cast<const _i8 *>("HarbourLk42")), 11};
            if (sl_WlanConnect(reinterpret_cast<const _i8 *>("BN"), 2, nullptr, &sec, nullptr) < 0) return;
            // Gives up after 500 sleeps of 10 ms, about 5 seconds, so a failed join ends in a
            // reported failure and not a hang.
            for (int i = 0; i < 500 && !g_ipAcquired; ++i) osi_Sleep(10);
            if (!g_ipAcquired) return;
            // Only the last result is kept; with several attempts, a test has to detect an earlier
            // failure by other means, such as the server's request count.
            for (int i = 0; i < attempts; ++i) out.result = GetCurrentTime();
            out.readBack = getDeviceTimeDate();
            out.clock = dateTime;
            sl_Stop(200);
        });
        // Collect the text before capturing is switched off.
        out.console = hostconsole::take();
        hostconsole::capture(false);
        EXPECT_TRUE(finished) << "the time step did not finish";
        EXPECT_TRUE(g_ipAcquired) << "never joined the access point\n" << out.console;
        return out;
    }

    fs::path dir_;
};

// Seconds since 1970 of a clock record read as UTC.
long long secondsOf(const SlDateTime_t &t) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(t.sl_tm_year) - 1900;
    tm.tm_mon = static_cast<int>(t.sl_tm_mon) - 1;
    tm.tm_mday = static_cast<int>(t.sl_tm_day);
    tm.tm_hour = static_cast<int>(t.sl_tm_hour);
    tm.tm_min = static_cast<int>(t.sl_tm_min);
    tm.tm_sec = static_cast<int>(t.sl_tm_sec);
    return static_cast<long long>(timegm(&tm));
}

// With strays, a datagram from another port and one from another address come ahead
// of every reply. Before, the first stray failed every attempt ("Server Get Time
// failed. Error Number: -1" for ever); now they are passed over.
TEST_F(TimeWorld, ExchangeSetsTheDeviceClockToLocalTime) {
    for (const bool strays : {false, true}) {
        SCOPED_TRACE(strays ? "strays ahead of every reply" : "replies alone");
        SmallResponder server(kNtpJune2024, false, strays);
        ASSERT_TRUE(server.ok());
        writeWorld(server.port());
        g_ulElapsedSec = 0;

        // Twice: the second exchange runs without the bind.
        Outcome out = runTimeStep(2);
        EXPECT_EQ(out.result, 0) << out.console;
        EXPECT_EQ(server.requests(), 2);
        EXPECT_EQ(out.console.find("Server Get Time failed"), std::string::npos) << out.console;
        EXPECT_NE(out.console.find("\nGet Host IP succeeded.\n\rHost: ntp.example.net IP: 127.0.0.1 \n\r"),
                  std::string::npos)
            << out.console;
        EXPECT_NE(out.console.find("Response from server: ntp.example.net\n\rSat Jun 15 13:4:5 2024\n\r"
                                   "Server Get Time Successful - RTC Updated\n\n\r"),
                  std::string::npos)
            << out.console;

        // The clock runs on from the value set; it was read back at once.
        ASSERT_GE(out.readBack, 0);
        const SlDateTime_t set{5, 4, 13, 15, 6, 2024};
        const long long drift = secondsOf(out.clock) - secondsOf(set);
        EXPECT_GE(drift, 0);
        EXPECT_LE(drift, 2);
        EXPECT_EQ(out.clock.sl_tm_year, 2024u);
        EXPECT_EQ(out.clock.sl_tm_mon, 6u);
        EXPECT_EQ(out.clock.sl_tm_day, 15u);
    }
}

TEST_F(TimeWorld, SilentServerEndsWithTheReceiveFailureLines) {
    SmallResponder server(kNtpJune2024, true);
    ASSERT_TRUE(server.ok());
    writeWorld(server.port());

    const auto start = std::chrono::steady_clock::now();
    Outcome out = runTimeStep();
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(out.result, SL_EAGAIN) << out.console;
    EXPECT_EQ(server.requests(), 1);
    const std::string lines = "Did not receive valid response from SNTP server: " +
                              std::to_string(SL_EAGAIN) + "\n\rServer Get Time failed. Error Number: " +
                              std::to_string(SL_EAGAIN) + "\n\r";
    EXPECT_NE(out.console.find(lines), std::string::npos) << out.console;
    // At a scale of 0.01 the 10 s wait takes about 0.1 s. The 5 s limit leaves room for a slow
    // machine and still catches an unscaled wait.
    EXPECT_LT(took, std::chrono::seconds(5)) << "the 10-s time-out was not scaled";
}

// The settings library's values as the processor stores and returns them.
TEST_F(TimeWorld, SettingsRoundTripThroughTheProcessor) {
    // No time exchange runs in this test, so the port number only has to fill the file.
    writeWorld(9);
    std::string error;
    ASSERT_TRUE(hostnetproc::init({(dir_ / "device").string(), dir_.string()}, &error)) << error;
    // Starting at -1 makes every step that was not reached fail the check below.
    int statuses[6] = {-1, -1, -1, -1, -1, -1};
    std::string name, domain, ssid, mac, mac2;
    ASSERT_TRUE(hostos::run_firmware([&] {
        if (sl_Start(nullptr, nullptr, nullptr) < 0) return;
        statuses[0] = setDeviceName();
        statuses[1] = setApDomainName();
        statuses[2] = setSsidName();
        name = reinterpret_cast<const char *>(getDeviceName());
        domain = reinterpret_cast<const char *>(getApDomainName());
        ssid = reinterpret_cast<const char *>(getSsidName());
        // Each result is copied into its own string before the next call. The comparison of mac
        // and mac2 therefore holds two separate readings, even if the getter reuses one buffer.
        mac = reinterpret_cast<const char *>(getMacAddress());
        mac2 = reinterpret_cast<const char *>(getMacAddress());
        statuses[3] = registerMdnsService();
        statuses[4] = registerMdnsService();  // replaces its own record
        statuses[5] = unregisterMdnsService();
        sl_Stop(200);
    }));
    for (int st : statuses) EXPECT_GE(st, 0);
    EXPECT_EQ(name, "TOVELIN_TEST");
    EXPECT_EQ(domain, "tovelin.example.net");
    EXPECT_EQ(ssid, "tovelintest01");
    // Six two-digit groups and five colons make 17 characters. The colons sit at indexes 2, 5, 8,
    // 11 and 14, where i % 3 is 2; elsewhere only digits and capital A to F are accepted.
    ASSERT_EQ(mac.size(), 17u) << mac;
    for (size_t i = 0; i < mac.size(); ++i) {
        const char c = mac[i];
        EXPECT_TRUE(i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) << mac;
    }
    EXPECT_EQ(mac, mac2);
}

// The world's own responder in each of its modes, at a fixed instant.
TEST_F(TimeWorld, WorldResponderInEveryMode) {
    world_fixture::World world;
    world.start();
    world.ctl_ok({"ntp-clock", "fixed", std::to_string(kNtpJune2024)});
    const std::string refused = "Fetching Time From SNTP Server\n\rServer Get Time failed. Error Number: -1\n\r";
    const struct {
        const char *mode;
        long result;
        std::string lines;
    } cases[] = {
        {"normal", 0,
         "Response from server: ntp.example.net\n\rSat Jun 15 13:4:5 2024\n\r"
         "Server Get Time Successful - RTC Updated\n\n\r"},
        {"silent", SL_EAGAIN,
         "Did not receive valid response from SNTP server: -11\n\r"
         "Server Get Time failed. Error Number: -11\n\r"},
        {"wrong-mode", -1, refused},
        {"kiss-o-death", -1, refused},
        {"leap3", -1, refused},
        {"wrong-origin", -1, refused},
        // Its only answer comes from another port: no reply, so the wait runs out.
        {"wrong-port", SL_EAGAIN,
         "Did not receive valid response from SNTP server: -11\n\r"
         "Server Get Time failed. Error Number: -11\n\r"},
        {"short", -1, refused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        world.ctl_ok({"ntp", c.mode});
        g_ulElapsedSec = 0;
        dateTime = SlDateTime_t{};
        Outcome out = runTimeStepIn(world.dir());
        EXPECT_EQ(out.result, c.result) << out.console;
        EXPECT_NE(out.console.find(c.lines), std::string::npos) << out.console;
        EXPECT_EQ(out.console.find("Response from server"), c.result == 0 ? out.console.find(c.lines)
                                                                            : std::string::npos);
        ASSERT_GE(out.readBack, 0);
        if (c.result == 0) {
            const SlDateTime_t set{5, 4, 13, 15, 6, 2024};
            const long long drift = secondsOf(out.clock) - secondsOf(set);
            EXPECT_GE(drift, 0);
            EXPECT_LE(drift, 2);
        }
    }
}

// chronyd serving its own (local) time on a loopback port, never touching the host clock.
class Chronyd {
public:
    explicit Chronyd(const fs::path &dir) : dir_(dir) {}
    // Ends the child on every way out of a test, including a start that failed after the fork.
    ~Chronyd() { stop(); }

    // Starts it on a free port and waits until it answers; false with a reason.
    bool start(std::string *why) {
        const char *exe = "/usr/sbin/chronyd";
        if (::access(exe, X_OK) != 0) {
            *why = "chronyd is not installed (Debian package chrony)";
            return false;
        }
        // Borrows a port from the system. The number has to be read while the socket is open, and
        // the socket closed again before chronyd starts, because chronyd binds the port itself.
        int probe = udpSocketOnLoopback(0);
        if (probe < 0) {
            *why = "no loopback UDP port";
            return false;
        }
        port_ = localPort(probe);
        ::close(probe);

        fs::create_directories(dir_);
        // chronyd drops root and still writes its drift file here on the way out.
        fs::permissions(dir_, fs::perms::all);
        const fs::path conf = dir_ / "chrony.conf";
        // "local stratum 10" lets chronyd serve time without any upstream source, and 10 lies
        // within the 1 to 15 that answers() accepts. The command port is off, and the remaining
        // files stay inside the test's directory.
        std::ofstream(conf) << "local stratum 10\nport " << port_
                            << "\nallow 127.0.0.1\nbindaddress 127.0.0.1\ncmdport 0\n"
                            << "pidfile " << (dir_ / "chronyd.pid").string() << "\n"
                            << "driftfile " << (dir_ / "drift").string() << "\n";
        const std::string log = (dir_ / "chronyd.log").string();
        // The child sends its output to the log and becomes chronyd. The -d option keeps chronyd
        // in the foreground, so pid_ is the server itself and stop() can signal and reap it.
        pid_ = ::fork();
        if (pid_ == 0) {
            std::freopen(log.c_str(), "w", stdout);
            // Opened for appending, after the first call has emptied the file, so errors are added
            // to the log and do not overwrite it.
            std::freopen(log.c_str(), "a", stderr);
            ::execl(exe, exe, "-x", "-d", "-f", conf.c_str(), static_cast<char *>(nullptr));
            // Reached only if the exec fails. It ends the child at once, without running the test
            // program's exit handlers a second time.
            std::_Exit(127);
        }
        if (pid_ < 0) {
            *why = "fork failed";
            return false;
        }
        if (!answers()) {
            *why = "chronyd did not answer on port " + std::to_string(port_);
            return false;
        }
        return true;
    }

    void stop() {
        // Makes a second call harmless, as when the test stops the server and the destructor
        // follows. It also matters for kill, which treats 0 and -1 as groups of processes and not
        // as a single one.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Allows about 2 seconds for an orderly exit, 200 checks of 10 ms, before killing the
        // process. Either way waitpid collects it, so no zombie remains.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    uint16_t port() const { return port_; }

private:
    // Polls with client requests until a reply with a usable stratum comes (at most ~20 s:
    // a busy machine may take long to start chronyd).
    bool answers() {
        int fd = udpSocketOnLoopback(0);
        if (fd < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = false;
        // Each failed round can wait 100 ms for a reply and then sleeps 100 ms, so 100 rounds take
        // about 20 s.
        for (int i = 0; i < 100 && !ok; ++i) {
            unsigned char req[48] = {0x1B};
            // Gives the request a non-zero transmit timestamp.
            req[47] = 1;
            ::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                unsigned char r[128];
                ssize_t n = ::recv(fd, r, sizeof r, 0);
                // Accepts a full-length reply whose leap indicator is not 3 (unsynchronised) and
                // whose stratum is 1 to 15, so the test begins only when chronyd has usable time
                // to serve.
                ok = n >= 48 && (r[0] >> 6) != 3 && r[1] >= 1 && r[1] <= 15;
            }
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(fd);
        return ok;
    }

    fs::path dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

TEST_F(TimeWorld, ExchangeWithChronydSetsTheClockToNow) {
    // A local of the test body, so it is stopped before TearDown removes the directory it writes
    // to.
    Chronyd chronyd(dir_ / "chronyd");
    std::string why;
    if (!chronyd.start(&why)) {
        // Only a missing program skips the test; the prefix must match the reason start() gives.
        // Any other reason is a failure.
        if (why.rfind("chronyd is not installed", 0) == 0) GTEST_SKIP() << why;
        FAIL() << why;
    }
    writeWorld(chronyd.port());
    g_ulElapsedSec = 0;

    // The host's time is taken on both sides of the run, so the reading must fall between the two
    // whatever the run's length. One second either way covers rounding to whole seconds.
    const long long before = static_cast<long long>(std::time(nullptr));
    Outcome out = runTimeStep();
    const long long after = static_cast<long long>(std::time(nullptr));
    chronyd.stop();

    EXPECT_EQ(out.result, 0) << out.console;
    ASSERT_GE(out.readBack, 0);
    // chronyd serves the host's time; the device shows it at the build's offset.
    const long long shown = secondsOf(out.clock) - kLocalOffset;
    EXPECT_GE(shown, before - 1) << out.console;
    EXPECT_LE(shown, after + 1) << out.console;
    EXPECT_NE(out.console.find("Server Get Time Successful - RTC Updated\n\n\r"), std::string::npos)
        << out.console;
}

}  // namespace
