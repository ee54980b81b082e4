// The emulated network processor: one object behind the driver entries. Its own thread
// watches the world and hands events to the firmware's spawn task; commands run on the
// calling thread while the caller's CPU is released. A second thread writes the stored
// settings a command asked to keep without waiting (the clock), so no press waits on fsync.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host_netproc.h"
#include "netproc.h"
#include "settings_store.h"
#include "socket_wait.h"
#include "tls_session.h"
#include "world_description.h"

namespace hostnetproc::detail {

// The world as the description gives it; one parser for the world and the device.
using worlddesc::AccessPoint;
using worlddesc::HostEntry;
using worlddesc::World;
using worlddesc::load_world;
using worlddesc::parse_ipv4;
using worlddesc::parse_mac;
using worlddesc::world_path;

constexpr int kSocketCount = 8;

struct Event {
    enum class Kind { Wlan, NetApp, Sock } kind = Kind::Wlan;
    uint32_t id = 0;
    uint64_t generation = 0;
    std::string ssid;
    unsigned ssid_len = 0;
    std::array<uint8_t, 6> bssid{};
    uint8_t reason = 0;
    uint32_t ip = 0, gateway = 0, dns = 0;
    int16_t status = 0;
    uint8_t sd = 0;
};

struct Socket {
    enum class Kind { Udp, Tcp, Tls } kind = Kind::Udp;
    int fd = -1;
    int abort_fd = -1;  // eventfd, signalled by close and stop

    std::mutex m;  // guards the fields below
    double rcv_timeout_ms = 0;  // 0: wait for ever
    Deadline rcv_deadline = Deadline::never();  // bounds all receives, however paced
    bool nonblocking = false;                  // a receive never waits
    bool bound = false;
    bool connected = false;
    bool failed = false;  // a secure connect failed; the socket is only good for close
    uint32_t peer_address = 0;  // as the device sees it
    uint16_t peer_port = 0;
    TlsParams tls_params;

    std::mutex tls_io;  // one TLS operation at a time
    std::unique_ptr<TlsSession> tls;

    Socket() = default;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket();
    void abort();
};

// The station's link to an access point, as joined or last joined.
struct Link {
    std::string ssid;
    int security = 0;
    std::string key;
    std::optional<std::array<uint8_t, 6>> wanted_bssid;
    std::array<uint8_t, 6> bssid{};
    uint32_t ip = 0, gateway = 0, dns = 0;
};

class Processor {
public:
    static Processor &get();

    bool init(const Config &config, std::string *error);
    void shutdown();
    bool inject(const std::string &command, std::string *error);
    size_t open_sockets() const { return open_host_sockets.load(); }
    // The settings as they are now on disk before it returns; false with the writer's
    // message when they cannot be written (or there is no state directory to write to).
    bool sync_settings(std::string *error);
    // No event waiting to be delivered, none being delivered, no command under way.
    bool idle() const;

    // Device.
    int start();
    int stop(unsigned timeout_ms);
    int dev_get(uint8_t id, uint8_t *option, uint8_t *len, uint8_t *values);
    int dev_set(uint8_t id, uint8_t option, uint8_t len, const uint8_t *values);

    // WLAN.
    int wlan_set_mode(uint8_t mode);
    int wlan_policy_set(uint8_t type, uint8_t policy, const uint8_t *val, uint8_t len);
    int wlan_profile_del(int16_t index);
    int wlan_disconnect();
    int wlan_connect(const int8_t *name, int16_t name_len, const uint8_t *mac, const SlSecParams_t *sec,
                     const SlSecParamsExt_t *ext);
    int wlan_set(uint16_t id, uint16_t option, uint16_t len, const uint8_t *values);
    int wlan_get(uint16_t id, uint16_t *option, uint16_t *len, uint8_t *values);
    int wlan_rx_filter_set(uint8_t operation, const uint8_t *buf, uint16_t len);

    // Network configuration and applications.
    int net_cfg_set(uint8_t id, uint8_t option, uint8_t len, const uint8_t *values);
    int net_cfg_get(uint8_t id, uint8_t *option, uint8_t *len, uint8_t *values);
    int net_app_set(uint8_t app, uint8_t option, uint8_t len, const uint8_t *value);
    int net_app_get(uint8_t app, uint8_t option, uint8_t *len, uint8_t *value);
    int mdns_register(const int8_t *name, uint8_t name_len, const int8_t *text, uint8_t text_len, uint16_t port,
                      uint32_t ttl, uint32_t options);
    int mdns_unregister(const int8_t *name, uint8_t name_len);
    int dns_lookup(const int8_t *name, uint16_t len, uint32_t *out, uint8_t family);

    // Sockets.
    int socket_open(int16_t domain, int16_t type, int16_t protocol);
    int socket_close(int16_t sd);
    int set_sock_opt(int16_t sd, int16_t level, int16_t name, const void *value, SlSocklen_t len);
    int bind(int16_t sd, const SlSockAddr_t *addr, int16_t len);
    int connect(int16_t sd, const SlSockAddr_t *addr, int16_t len);
    int send(int16_t sd, const void *buf, int16_t len);
    int recv(int16_t sd, void *buf, int16_t len);
    int send_to(int16_t sd, const void *buf, int16_t len, const SlSockAddr_t *to, SlSocklen_t to_len);
    int recv_from(int16_t sd, void *buf, int16_t len, SlSockAddr_t *from, SlSocklen_t *from_len);

    // Delivers one queued event to the firmware (called on the spawn task or our thread).
    void deliver(const Event &event);

    static std::atomic<size_t> open_host_sockets;

    // The world's time scale of the processor's own waits, 1 without a world.
    double world_time_scale() {
        std::lock_guard<std::mutex> g(mu_);
        return time_scale();
    }

private:
    Processor() = default;

    // All below: mu_ held.
    bool running_locked() const { return initialized_ && running_; }
    bool network_up() const;
    double time_scale() const { return has_world_ ? world_.time_scale : 1.0; }
    int save(const Settings &next);  // writes at once, on the caller's thread
    void save_later();                // settings_ changed: the writer keeps it soon

    void writer_main();
    // The newest settings on disk before returning (true), else false with the fault;
    // mu_ not held.
    bool flush_settings(std::string *error = nullptr);
    // io_mu_ taken here; a snapshot older than the file's is dropped. True when the file
    // holds this version or a newer one.
    bool write_snapshot(const std::string &file, uint64_t version, const Settings &settings,
                        std::string *error = nullptr);
    void queue(Event event);
    // Nothing when the request cannot join; then *why (if given) says why, for the log.
    std::optional<Link> find_access_point(const Link &request, std::string *why = nullptr) const;
    bool ap_present(const std::string &ssid) const;
    void join(const Link &link);
    void review_links();
    void close_all_sockets();
    int64_t clock_now_ms() const;
    Event wlan_event(uint32_t id, const Link &link, uint8_t reason) const;

    void thread_main();
    void reload_world();
    // The world file's change is taken at once where a call reads it (a name looked up, a
    // join asked for), not only when the watch's thread gets to it.
    void reload_world_if_changed();

    // Socket helpers.
    struct InFlight;
    std::shared_ptr<Socket> socket_for(int16_t sd, int *error);
    int udp_send(Socket &s, const void *buf, int16_t len, uint32_t addr, uint16_t port);
    int udp_recv(Socket &s, void *buf, int16_t len, SlSockAddr_t *from, SlSocklen_t *from_len);
    int ensure_bound(Socket &s, bool world);
    std::shared_ptr<Socket> use_socket(int16_t sd, int *error);
    int stream_send(Socket &s, const void *buf, int16_t len);
    int stream_recv(Socket &s, void *buf, int16_t len);
    double scaled(double ms) const;

    mutable std::mutex mu_;
    std::condition_variable idle_cv_;
    bool initialized_ = false;
    Config config_;
    std::string settings_file_;
    Settings settings_;
    bool has_world_ = false;
    World world_;
    // The world file as it was when world_ was read from it.
    struct FileStamp {
        uint64_t device = 0, inode = 0, size = 0;
        int64_t changed_ns = 0;
        bool operator==(const FileStamp &) const = default;
    };
    static FileStamp stamp_of(const std::string &path);
    FileStamp world_stamp_;
    std::map<std::string, bool> ap_override_;
    Link host_link_;  // what joining looks like on the host's own network

    bool running_ = false;
    uint64_t generation_ = 0;
    int active_role_ = ROLE_STA;
    bool joined_ = false;
    bool has_ip_ = false;
    std::optional<Link> link_;  // joined now, or last joined (for auto-connect)

    int64_t clock_base_ms_ = 0;
    std::chrono::steady_clock::time_point clock_ref_{};

    std::deque<Event> queue_;
    int wake_fd_ = -1;
    int inotify_fd_ = -1;
    std::thread thread_;
    bool quit_ = false;
    bool delivering_ = false;  // the thread holds events taken from queue_ and not yet posted
    int in_callback_ = 0;
    int in_flight_ = 0;

    std::array<std::shared_ptr<Socket>, kSocketCount> sockets_{};

    // The settings writer. Versions order the snapshots, so a slow write never lands
    // over a newer one and many requests end in one write of the latest.
    uint64_t settings_version_ = 0;  // bumped with every change to settings_
    bool write_wanted_ = false;
    bool writer_quit_ = false;
    std::condition_variable writer_cv_;
    std::thread writer_;

    std::mutex io_mu_;  // the file; taken after mu_ or alone, never mu_ while holding it
    uint64_t written_version_ = 0;  // io_mu_: the version the file holds
};

}  // namespace hostnetproc::detail
