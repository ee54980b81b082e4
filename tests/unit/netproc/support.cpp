/*
 * Collects the events that the processor's callbacks deliver and gives the tests the helpers to
 * set up worlds, start the processor and join a network. Each recording callback copies fields of
 * its event into a Seen and appends it to one process-wide list guarded by a mutex, waking waiting
 * tests. Tests look at that list through seen, wait_seen and settle, and since it outlives a
 * single test it must be cleared before a new one counts events. A world file is written first,
 * then the processor is started on it, then the station joins.
 */
#include "support.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace nptest {

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<Seen> g_seen;

void record(const Seen &s) {
    std::lock_guard<std::mutex> g(g_lock);
    g_seen.push_back(s);
    g_cv.notify_all();
}

Seen blank(char kind, uint32_t id) {
    Seen s{};
    s.kind = kind;
    s.id = id;
    return s;
}

// settle looks for this id on a socket event, so a test must not inject it for its own purposes.
constexpr uint32_t kMarker = 0x7e57;

}  // namespace

void clear_seen() {
    std::lock_guard<std::mutex> g(g_lock);
    g_seen.clear();
}

// Hands out a copy made under the lock, so the caller can walk it while callbacks go on appending.
std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_seen;
}

bool wait_seen(size_t n) {
    std::unique_lock<std::mutex> g(g_lock);
    return g_cv.wait_for(g, std::chrono::seconds(5), [&] { return g_seen.size() >= n; });
}

std::vector<Seen> settle() {
    std::string error;
    EXPECT_TRUE(hostnetproc::inject("sock-event " + std::to_string(kMarker), &error)) << error;
    std::unique_lock<std::mutex> g(g_lock);
    bool got = g_cv.wait_for(g, std::chrono::seconds(5), [&] {
        // The marker counts only as the newest entry; with it in that place, what was queued
        // earlier has been recorded too.
        return !g_seen.empty() && g_seen.back().kind == 's' && g_seen.back().id == kMarker;
    });
    EXPECT_TRUE(got) << "the marker event never arrived";
    // The marker is cut off only if it came. After a time-out the last entry is a real event, or
    // the list is empty, and nothing may be dropped.
    std::vector<Seen> out(g_seen.begin(), g_seen.end() - (got ? 1 : 0));
    g_seen.clear();
    return out;
}

void write_file(const std::string &path, const std::string &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void replace_file(const std::string &path, const std::string &bytes) {
    write_file(path + ".new", bytes);
    // The new file is closed when write_file returns, so the rename publishes complete contents. A
    // processor reading the world meanwhile finds the old text or the new, not half of it.
    std::filesystem::rename(path + ".new", path);
}

// Tests change entries by position, access_points[0] for BN and hosts[1] for sms.example.com, so
// the order matters.
nlohmann::json default_world() {
    return nlohmann::json::parse(R"({
        "time_scale": 0.01,
        "access_points": [
            {"ssid": "BN", "security": 2, "passphrase": "HarbourLk42", "bssid": "00:1a:2b:3c:4d:5e",
             "present": true, "ip": "192.168.1.5", "gateway": "192.168.1.1", "dns": "192.168.1.1"}
        ],
        "hosts": [
            {"name": "ntp.example.net", "address": "127.0.0.4", "ports": {"123": 40123}},
            {"name": "sms.example.com", "address": "127.0.0.2", "ports": {"443": 40443}}
        ],
        "faults": []
    })");
}

void write_world(const std::string &dir, const nlohmann::json &world) {
    std::filesystem::create_directories(dir);
    replace_file(dir + "/world.json", world.dump(2));
}

void start_processor(const std::string &state_dir, const std::string &world_dir, int expect_role) {
    std::string error;
    ASSERT_TRUE(hostnetproc::init({state_dir, world_dir}, &error)) << error;
    ASSERT_EQ(expect_role, sl_Start(nullptr, nullptr, nullptr));
}

void join_bn() {
    SlSecParams_t sec{};
    sec.Type = SL_SEC_TYPE_WPA_WPA2;
    char key[] = "HarbourLk42";
    sec.Key = reinterpret_cast<_i8 *>(key);
    sec.KeyLen = 11;
    // A join yields a connect event and an address event. Counting from the present size keeps
    // older entries from satisfying the wait.
    size_t before = seen().size();
    ASSERT_EQ(0, sl_WlanConnect(reinterpret_cast<const _i8 *>("BN"), 2, nullptr, &sec, nullptr));
    ASSERT_TRUE(wait_seen(before + 2));
    clear_seen();
}

std::string ip_text(uint32_t a) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return buf;
}

void recv_until_closed(_i16 sd, std::string *got) {
    char buf[32];
    // Ten reads of 32 bytes take in 320 bytes at most, so a peer that never closes cannot keep the
    // loop going.
    for (int i = 0; i < 10; ++i) {
        _i16 n = sl_Recv(sd, buf, sizeof buf, 0);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got->append(buf, static_cast<size_t>(n));
    }
}

}  // namespace nptest

// The firmware's callbacks, recorded. They copy what they need: the record is the
// driver's and lives only for the call.
extern "C" {

void SimpleLinkWlanEventHandler(SlWlanEvent_t *e) {
    nptest::Seen s = nptest::blank('w', e->Event);
    // Disconnect events are read through the same member; the tests take the name and reason of a
    // disconnect from here.
    const slWlanConnectAsyncResponse_t &r = e->EventData.STAandP2PModeWlanConnected;
    s.ssid_len = r.ssid_len;
    s.ssid.assign(reinterpret_cast<const char *>(r.ssid_name), std::min<unsigned>(r.ssid_len, 32));
    std::memcpy(s.bssid.data(), r.bssid, 6);
    s.reason = r.reason_code;
    nptest::record(s);
}

void SimpleLinkNetAppEventHandler(SlNetAppEvent_t *e) {
    nptest::Seen s = nptest::blank('n', e->Event);
    s.ip = e->EventData.ipAcquiredV4.ip;
    s.gateway = e->EventData.ipAcquiredV4.gateway;
    s.dns = e->EventData.ipAcquiredV4.dns;
    nptest::record(s);
}

void SimpleLinkSockEventHandler(SlSockEvent_t *e) {
    nptest::Seen s = nptest::blank('s', e->Event);
    s.status = e->socketAsyncEvent.SockTxFailData.status;
    s.sd = e->socketAsyncEvent.SockTxFailData.sd;
    nptest::record(s);
}

void SimpleLinkGeneralEventHandler(SlDeviceEvent_t *e) { nptest::record(nptest::blank('g', e->Event)); }

void SimpleLinkHttpServerCallback(SlHttpServerEvent_t *, SlHttpServerResponse_t *) {}

}  // extern "C"
