// The processor's device, WLAN and configuration commands, its thread and its events.
#include "processor.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "debug_log.h"
#include "host_faults.h"
#include "host_os.h"
#include "state_files.h"
#include "tls_session.h"

namespace hostnetproc::detail {

namespace {

constexpr uint32_t kApOwnAddress = 0xC0A80101;  // 192.168.1.1, the address of our own access point
// The reason given when review_links() drops a link because its access point vanished; a
// disconnect the firmware asked for carries a different one.
constexpr uint8_t kReasonApLost = 5;
// The 0x02 bit in the first byte marks a locally administered address, so it does not fall in the
// range assigned to hardware makers.
constexpr std::array<uint8_t, 6> kHostBssid{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// Wall-clock time, because it is stored with the clock setting and compared after a restart, which
// a steady clock does not allow.
int64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Wakes thread_main() out of its poll. Signals sent before the thread reads add up in one eventfd
// counter, so one wake-up may stand for several events. A negative descriptor, as after
// shutdown(), is ignored.
void signal_fd(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
}

// One read returns the whole counter and sets it back to zero, however many signals were sent.
void drain_fd(int fd) {
    uint64_t v;
    ssize_t n = ::read(fd, &v, sizeof v);
    (void)n;
}

// The host's own network, for a processor without a world.
Link host_network_link() {
    Link l;
    l.bssid = kHostBssid;
    l.ip = 0x7f000001;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs *i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            // The first IPv4 address on an interface that is up and not loopback wins, in the
            // order getifaddrs() lists them.
            if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
            l.ip = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
            break;
        }
        ::freeifaddrs(list);
    }
    std::ifstream route("/proc/net/route");
    std::string line;
    for (int n = 0; n < 256 && std::getline(route, line); ++n) {
        std::istringstream f(line);
        std::string iface, dest, gw;
        // Destination 00000000 is the default route. The heading line of the table drops out here
        // because its second word is not that number.
        if (f >> iface >> dest >> gw && dest == "00000000") {
            unsigned long g = std::strtoul(gw.c_str(), nullptr, 16);
            l.gateway = ntohl(static_cast<uint32_t>(g));
            break;
        }
    }
    // The gateway is settled before the DNS server, since that falls back to the gateway in turn.
    // Without a default route and a nameserver both end up as the host's own address.
    if (l.gateway == 0) l.gateway = l.ip;
    std::ifstream resolv("/etc/resolv.conf");
    for (int n = 0; n < 256 && std::getline(resolv, line); ++n) {
        std::istringstream f(line);
        std::string key, addr;
        uint32_t a;
        // Entries that parse_ipv4() does not accept are passed over, and the first one it accepts
        // is used.
        if (f >> key >> addr && key == "nameserver" && parse_ipv4(addr, &a)) {
            l.dns = a;
            break;
        }
    }
    if (l.dns == 0) l.dns = l.gateway;
    return l;
}

bool valid_date(const SlDateTime_t &t) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table below. Weekday and day of the year are not
    // looked at: dev_get() computes them.
    if (t.sl_tm_year < 1970 || t.sl_tm_year > 9999 || t.sl_tm_mon < 1 || t.sl_tm_mon > 12) return false;
    // 2024 and 2000 are leap years, 2100 is not: it divides by 100 but not by 400.
    bool leap = (t.sl_tm_year % 4 == 0 && t.sl_tm_year % 100 != 0) || t.sl_tm_year % 400 == 0;
    unsigned dim = days[t.sl_tm_mon - 1] + (t.sl_tm_mon == 2 && leap ? 1 : 0);
    return t.sl_tm_day >= 1 && t.sl_tm_day <= dim && t.sl_tm_hour <= 23 && t.sl_tm_min <= 59 && t.sl_tm_sec <= 59;
}

// Takes a field that may or may not be terminated: stops at the first NUL and reads at most len
// bytes.
std::string bytes_until_nul(const void *p, size_t len) {
    const char *c = static_cast<const char *>(p);
    size_t n = 0;
    while (n < len && c[n] != '\0') ++n;
    return std::string(c, n);
}

// A write of the settings that failed: said once until a write succeeds. The settings
// hold in memory meanwhile, and the next write stores them all.
void say_unwritten(const std::string &why) {
    reasons().say("settings", why + "; the settings are kept in memory until a write succeeds");
}

}  // namespace

std::atomic<size_t> Processor::open_host_sockets{0};

Processor &Processor::get() {
    // Never destroyed: events posted to the spawn task may still find it after shutdown.
    static Processor *p = new Processor();
    return *p;
}

// ---- life cycle -------------------------------------------------------------------

bool Processor::init(const Config &config, std::string *error) {
    // Ends an earlier run first, so its threads are joined and its descriptors closed before the
    // members are replaced. What can fail below works on locals until the lock is taken; an error
    // therefore returns with the processor uninitialised and its members untouched.
    shutdown();
    Settings settings;
    bool existed = false;
    // An empty path stands for no state directory, and all later steps that touch the disk test
    // for it.
    std::string file = config.state_dir.empty() ? std::string() : settings_path(config.state_dir);
    if (!file.empty() && prepare_state_dir(config.state_dir, error) != StateDir::ok) return false;
    // What a write cut short left behind would fill the partition over the years.
    if (!file.empty()) (void)remove_stale_temporaries(file);
    // existed tells stored settings from defaults; only the defaults are written out further down.
    if (!file.empty() && !load_settings(file, &settings, &existed, error)) return false;
    World world;
    bool has_world = !config.world_dir.empty();
    const FileStamp stamp = has_world ? stamp_of(world_path(config.world_dir)) : FileStamp{};
    if (has_world && !load_world(world_path(config.world_dir), &world, error)) return false;
    if (has_world) {
        // The faults go into the table that the driver entries ask. This happens only in init():
        // reload_world() does not add them, so a changed list takes effect at the next init().
        for (const std::string &f : world.faults) {
            std::string why;
            if (!hostfaults::add_from_text(f, &why)) {
                if (error) *error = world_path(config.world_dir) + ": " + why;
                return false;
            }
        }
    }
    // A state partition that is full does not stop the start: the defaults hold in
    // memory and the next write stores them.
    bool written = true;
    std::string unwritten;
    // written stays true when there is nothing to write; it decides below whether the settings
    // count as stored.
    if (!file.empty() && !existed) written = save_settings(file, settings, &unwritten);

    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        if (error) *error = "network processor: no eventfd: " + std::string(std::strerror(errno));
        return false;
    }
    int watch = -1;
    if (has_world) {
        watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // The directory is watched, not world.json itself, because a watch on the file would stay
        // with the old inode when a new file is renamed over it. IN_CLOSE_WRITE reports a file
        // written in place, IN_MOVED_TO one renamed into place.
        if (watch < 0 || ::inotify_add_watch(watch, config.world_dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
            if (error) *error = config.world_dir + ": cannot be watched: " + std::strerror(errno);
            // The members do not own the descriptors yet, so shutdown() would not close them after
            // this return.
            if (watch >= 0) ::close(watch);
            ::close(wake);
            return false;
        }
    }

    std::lock_guard<std::mutex> g(mu_);
    config_ = config;
    settings_file_ = file;
    settings_ = std::move(settings);
    has_world_ = has_world;
    world_ = std::move(world);
    world_stamp_ = stamp;
    ap_override_.clear();
    host_link_ = host_network_link();
    // init() powers the processor without starting it: commands answer SL_ERROR_NOT_RUNNING until
    // start().
    running_ = false;
    joined_ = has_ip_ = false;
    link_.reset();
    active_role_ = settings_.role;
    if (settings_.clock) {
        // Adds the host time that passed since the clock was set. Set to 1000 s at host time
        // 5000000 ms and read at 5060000 ms, since is 60000 and the base 1060000 ms. The lower
        // bound of zero keeps a host clock that was turned back from putting the clock before the
        // time that was set.
        int64_t since = std::max<int64_t>(0, unix_ms_now() - settings_.clock->host_unix_ms);
        clock_base_ms_ = settings_.clock->set_seconds * 1000 + since;
    } else {
        clock_base_ms_ = unix_ms_now();
    }
    // Belongs to clock_base_ms_: clock_now_ms() adds the time since this moment, so the two are
    // set together.
    clock_ref_ = std::chrono::steady_clock::now();
    queue_.clear();
    quit_ = false;
    wake_fd_ = wake;
    inotify_fd_ = watch;
    ++settings_version_;
    {
        // io_mu_ is taken while mu_ is held, here and in save(). Code that holds io_mu_ must
        // therefore not take mu_, or two threads could wait for each other. Version 0 marks the
        // defaults as unwritten, so the next flush tries them again.
        std::lock_guard<std::mutex> io(io_mu_);
        // What was just read or written; a default that could not be written is not.
        written_version_ = written ? settings_version_ : 0;
    }
    write_wanted_ = false;
    writer_quit_ = false;
    initialized_ = true;
    // Comes before the first new reason, so trouble known from an earlier run is said again.
    reasons().clear_all();
    if (!written) say_unwritten(unwritten);
    if (has_world_) {
        if (std::string why = world_not_running(config_.world_dir); !why.empty()) reasons().say("world", why);
    }
    // The threads start last. Both take mu_ first, which is still held here, so they see the
    // finished state.
    thread_ = std::thread([this] { thread_main(); });
    writer_ = std::thread([this] { writer_main(); });
    return true;
}

// Works in a fixed order: mark the end under the lock, join the threads without it, write the
// settings, wait for commands and handlers to leave, and only then close the descriptors.
void Processor::shutdown() {
    std::thread t, writer;
    {
        std::unique_lock<std::mutex> g(mu_);
        if (!initialized_) return;
        quit_ = true;
        running_ = false;
        // Events already handed to the spawn task carry the old generation, and deliver() drops
        // them.
        ++generation_;
        queue_.clear();
        close_all_sockets();
        // The thread sleeps in poll without a timeout; this wakes it so that it sees quit_.
        signal_fd(wake_fd_);
        // The handle moves into a local because the join must happen without mu_: the thread needs
        // that lock to see quit_ and return. The writer is treated alike.
        t = std::move(thread_);
        writer_quit_ = true;
        writer_cv_.notify_all();
        writer = std::move(writer_);
    }
    if (t.joinable()) t.join();
    if (writer.joinable()) writer.join();
    // Not running any more, so nothing changes the settings now: keep the last of them.
    flush_settings();
    std::unique_lock<std::mutex> g(mu_);
    // Blocked commands were aborted with their sockets; give them a moment to leave.
    idle_cv_.wait_for(g, std::chrono::seconds(2), [this] { return in_flight_ == 0 && in_callback_ == 0; });
    // Closed only after the thread that polls them has been joined; a reused descriptor number
    // could otherwise be polled by mistake. The -1 makes later signals do nothing.
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    wake_fd_ = inotify_fd_ = -1;
    initialized_ = false;
    joined_ = has_ip_ = false;
    link_.reset();
    ap_override_.clear();
    // The kept TLS sessions live in the processor's memory: gone when it powers off.
    forget_tls_sessions();
}

// The one consumer of the queue. It sleeps until an event is queued or the world directory
// changes, reloads the world if needed and then hands the queued events to the spawn task in their
// order.
void Processor::thread_main() {
    for (;;) {
        int wake, watch;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (quit_) return;
            wake = wake_fd_;
            watch = inotify_fd_;
        }
        pollfd fds[2] = {{wake, POLLIN, 0}, {watch, POLLIN, 0}};
        // Without a world watch is -1 and only the eventfd is polled.
        int n = ::poll(fds, watch >= 0 ? 2 : 1, -1);
        // An interrupted poll goes on with both revents still zero, so that pass merely looks at
        // the queue.
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) drain_fd(wake);
        if (watch >= 0 && (fds[1].revents & POLLIN)) {
            // The records are read in place through an inotify_event pointer, hence the alignment.
            alignas(inotify_event) char buf[4096];
            bool touched = false;
            // Bounded so that a busy directory cannot hold up the events. What is left keeps the
            // descriptor readable, and the next poll returns at once.
            for (int rounds = 0; rounds < 64; ++rounds) {
                ssize_t len = ::read(watch, buf, sizeof buf);
                if (len <= 0) break;
                for (ssize_t off = 0; off < len;) {
                    auto *ev = reinterpret_cast<inotify_event *>(buf + off);
                    if (ev->len > 0 && std::strcmp(ev->name, "world.json") == 0) touched = true;
                    // Records vary in length: ev->len counts the name with its padding. With a
                    // 16-byte header and a name padded to 16 bytes the next record is 32 bytes on.
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
            // Several changes read in one pass lead to one reload, done before the events are
            // taken so that link changes it queues go out in the same pass.
            if (touched) reload_world();
        }
        std::deque<Event> batch;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (quit_) return;
            // Takes the whole queue, because drain_fd() has already used up the signals for all of
            // it.
            batch.swap(queue_);
            // Covers the time when the events have left the queue but are not handed on yet, so
            // idle() does not report true in between.
            delivering_ = !batch.empty();
        }
        for (const Event &e : batch) {
            // Copies the event, since the batch is gone by the time the spawn task runs the job.
            auto job = [e] { Processor::get().deliver(e); };
            // When the spawn task does not take the job, this thread delivers the event itself so
            // that it is not lost.
            if (!hostos::post_to_spawn(job)) job();
        }
        if (!batch.empty()) {
            std::lock_guard<std::mutex> g(mu_);
            delivering_ = false;
        }
    }
}

// Runs on the processor's thread or on that of a caller in wlan_connect(). The file is read
// without mu_, so commands go on meanwhile, and the world is exchanged only once it has loaded in
// full.
void Processor::reload_world() {
    std::string path, error;
    {
        std::lock_guard<std::mutex> g(mu_);
        path = world_path(config_.world_dir);
    }
    // Taken before the read: a change in between is read again at the next look.
    const FileStamp stamp = stamp_of(path);
    World w;
    if (!load_world(path, &w, &error)) {
        // The old world and its old stamp both stay, so the next join sees a difference and tries
        // the file again.
        std::fprintf(stderr, "network processor: world change ignored: %s\n", error.c_str());
        return;
    }
    std::lock_guard<std::mutex> g(mu_);
    // Checked again because the lock was free during the read, and a shutdown() may have come in
    // between.
    if (!initialized_ || !has_world_) return;
    world_ = std::move(w);
    world_stamp_ = stamp;
    // Under the same lock as the exchange, so no command sees the new world with a link it no
    // longer allows.
    review_links();
}

Processor::FileStamp Processor::stamp_of(const std::string &path) {
    struct stat st {};
    // A file that cannot be examined gets the empty stamp, so its disappearance and its return
    // both count as a change.
    if (::stat(path.c_str(), &st) != 0) return {};
    // The inode shows a file replaced by a rename, the change time one written in place, even at
    // the same size. The time is in nanoseconds: 2 s and 5 ns make 2000000005.
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
            static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// Closes the gap between a write to world.json and the moment the thread handles its notice: a
// join made right after the write already sees the new world. Comparing stamps avoids a parse on
// each join.
void Processor::reload_world_if_changed() {
    std::string path;
    FileStamp known;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!initialized_ || !has_world_) return;
        path = world_path(config_.world_dir);
        known = world_stamp_;
    }
    if (!(stamp_of(path) == known)) reload_world();
}

// ---- events -----------------------------------------------------------------------

void Processor::queue(Event event) {
    // The caller holds mu_. The stamp ties the event to the present run; a later start(), stop()
    // or shutdown() raises generation_ and makes it stale.
    event.generation = generation_;
    queue_.push_back(std::move(event));
    signal_fd(wake_fd_);
}

Event Processor::wlan_event(uint32_t id, const Link &link, uint8_t reason) const {
    Event e;
    e.kind = Event::Kind::Wlan;
    e.id = id;
    e.ssid = link.ssid;
    e.ssid_len = static_cast<unsigned>(link.ssid.size());
    e.bssid = link.bssid;
    e.reason = reason;
    return e;
}

// Runs on the spawn task, or on the processor's thread when that could not take the job, and calls
// the firmware's handler without mu_, because a handler may issue commands that need the lock.
void Processor::deliver(const Event &e) {
    {
        std::lock_guard<std::mutex> g(mu_);
        // An event queued in generation 3 is dropped here once a stop has raised it to 4, even if
        // the processor was started again since.
        if (!running_locked() || e.generation != generation_) return;
        // Counted so that stop() and shutdown() can wait for the handler to return.
        ++in_callback_;
    }
    // The record lives for this call only, as on the chip.
    switch (e.kind) {
        case Event::Kind::Wlan: {
            SlWlanEvent_t ev;
            std::memset(&ev, 0, sizeof ev);
            ev.Event = e.id;
            // The connected layout is filled for each WLAN event, a disconnect included;
            // reason_code is zero for a join.
            slWlanConnectAsyncResponse_t &r = ev.EventData.STAandP2PModeWlanConnected;
            r.connection_type = 0;
            r.ssid_len = static_cast<_u8>(std::min(e.ssid_len, 255u));
            // The copy is bounded by the field, while ssid_len keeps the full length: an injected
            // SSID may be up to 255 bytes long.
            std::memcpy(r.ssid_name, e.ssid.data(), std::min<size_t>(e.ssid.size(), sizeof r.ssid_name));
            std::memcpy(r.bssid, e.bssid.data(), sizeof r.bssid);
            r.reason_code = e.reason;
            SimpleLinkWlanEventHandler(&ev);
            break;
        }
        case Event::Kind::NetApp: {
            SlNetAppEvent_t ev;
            std::memset(&ev, 0, sizeof ev);
            ev.Event = e.id;
            ev.EventData.ipAcquiredV4.ip = e.ip;
            ev.EventData.ipAcquiredV4.gateway = e.gateway;
            ev.EventData.ipAcquiredV4.dns = e.dns;
            SimpleLinkNetAppEventHandler(&ev);
            break;
        }
        case Event::Kind::Sock: {
            SlSockEvent_t ev;
            std::memset(&ev, 0, sizeof ev);
            ev.Event = e.id;
            ev.socketAsyncEvent.SockTxFailData.status = e.status;
            ev.socketAsyncEvent.SockTxFailData.sd = e.sd;
            SimpleLinkSockEventHandler(&ev);
            break;
        }
    }
    std::lock_guard<std::mutex> g(mu_);
    --in_callback_;
    // Wakes a stop() or shutdown() that waits for the handlers to leave.
    idle_cv_.notify_all();
}

// ---- WLAN model -------------------------------------------------------------------

bool Processor::ap_present(const std::string &ssid) const {
    // An injected ap-up or ap-down outranks the world. Without a world each SSID counts as
    // present; with one, an SSID it does not list is absent.
    auto o = ap_override_.find(ssid);
    if (o != ap_override_.end()) return o->second;
    if (!has_world_) return true;
    const AccessPoint *ap = world_.find_ap(ssid);
    return ap && ap->present;
}

// Checks a join without changing any state, for wlan_connect() and for the rejoin in
// review_links(). The result is the request completed with the access point's BSSID and addresses,
// or nothing, with the reason in why.
std::optional<Link> Processor::find_access_point(const Link &request, std::string *why) const {
    const std::string name = "join \"" + request.ssid + "\" refused: ";
    auto refuse = [&](const std::string &reason) -> std::optional<Link> {
        if (why) *why = name + reason;
        return std::nullopt;
    };
    // An SSID with an override passes this test even if the world lacks it, so that an injected
    // ap-down gets its own reason below.
    if (has_world_ && !world_.find_ap(request.ssid) && ap_override_.find(request.ssid) == ap_override_.end()) {
        std::string have;
        for (const AccessPoint &a : world_.access_points) have += (have.empty() ? "\"" : ", \"") + a.ssid + "\"";
        return refuse("no access point with this SSID in the world (it has " + (have.empty() ? "none" : have) + ")");
    }
    if (!ap_present(request.ssid)) return refuse("the access point is not on the air (down in the world)");
    Link l = request;
    if (!has_world_) {
        l.bssid = host_link_.bssid;
        l.ip = host_link_.ip;
        l.gateway = host_link_.gateway;
        l.dns = host_link_.dns;
    } else {
        // Can still be null: an ap-up for an SSID the world does not list makes it present, but
        // there are no addresses to give it.
        const AccessPoint *ap = world_.find_ap(request.ssid);
        if (!ap) return refuse("no access point with this SSID in the world");
        if (ap->security != request.security)
            return refuse("the access point uses security type " + std::to_string(ap->security) +
                          ", the join asked for " + std::to_string(request.security));
        // For an open network a passphrase is not compared.
        if (ap->security != SL_SEC_TYPE_OPEN && ap->passphrase != request.key) return refuse("wrong passphrase");
        l.bssid = ap->bssid;
        l.ip = ap->ip;
        l.gateway = ap->gateway;
        l.dns = ap->dns;
    }
    // Comes last because l.bssid is known only now. Without a world the comparison is with
    // kHostBssid.
    if (request.wanted_bssid && *request.wanted_bssid != l.bssid)
        return refuse("the access point's BSSID is not the one the join asked for");
    return l;
}

// The caller holds mu_ and has the link from find_access_point(). The connect event is queued
// before the address event, and the firmware gets them in that order. With DHCP off no address
// follows, and network_up() stays false until an ip-acquired is injected.
void Processor::join(const Link &link) {
    reasons().clear("join");
    joined_ = true;
    // Keeps the whole request with its key, which is what a later rejoin checks against the world.
    link_ = link;
    queue(wlan_event(SL_WLAN_CONNECT_EVENT, link, 0));
    if (settings_.dhcp) {
        has_ip_ = true;
        Event e;
        e.kind = Event::Kind::NetApp;
        e.id = SL_NETAPP_IPV4_IPACQUIRED_EVENT;
        e.ip = link.ip;
        e.gateway = link.gateway;
        e.dns = link.dns;
        queue(e);
    }
}

// After the world or an override changed: lose a vanished AP, rejoin one that came back.
void Processor::review_links() {
    // Without a remembered link there is nothing to lose or rejoin. That is the state after
    // start() and after a wlan_disconnect() by the firmware.
    if (!running_locked() || active_role_ != ROLE_STA || !link_) return;
    if (joined_) {
        if (!ap_present(link_->ssid)) {
            // link_ stays set, and the rejoin below uses it when the access point returns.
            joined_ = has_ip_ = false;
            queue(wlan_event(SL_WLAN_DISCONNECT_EVENT, *link_, kReasonApLost));
        }
        return;
    }
    // Only bit 0 of the policy allows the rejoin: 0x11 does, 0x10 does not.
    if (!(settings_.connection_policy & 0x01)) return;
    std::string why;
    if (auto l = find_access_point(*link_, &why)) join(*l);
    else reasons().say("join", why);
}

// An access point is up as soon as it runs. A station also needs the join and an address, and in
// the P2P role the answer is false.
bool Processor::network_up() const {
    if (!running_locked()) return false;
    if (active_role_ == ROLE_AP) return true;
    return active_role_ == ROLE_STA && joined_ && has_ip_;
}

// The common end of the commands that change a setting. They alter a copy of settings_ and pass it
// here, so a refused argument leaves no partial change. The caller holds mu_ through the write,
// and the result is 0 even when the disk fails.
int Processor::save(const Settings &next) {
    if (!settings_file_.empty()) {
        std::string error;
        std::lock_guard<std::mutex> io(io_mu_);
        // The written version is noted one ahead because settings_version_ goes up below. From 7
        // both become 8, and a snapshot of version 7 that the writer still holds is then dropped
        // instead of overwriting the newer file.
        if (save_settings(settings_file_, next, &error)) {
            // next holds everything in memory, a clock still waiting for the writer too.
            written_version_ = settings_version_ + 1;
            reasons().clear("settings");
        } else {
            // The setting holds in memory, as the chip keeps it until its next write; a
            // full partition must not stop the start. The next write stores it too.
            say_unwritten(error);
        }
    }
    settings_ = next;
    ++settings_version_;
    return 0;
}

// For a change already made in settings_ under mu_. Several calls before the writer wakes lead to
// one write, which holds the last state.
void Processor::save_later() {
    ++settings_version_;
    if (settings_file_.empty()) return;
    write_wanted_ = true;
    writer_cv_.notify_one();
}

void Processor::writer_main() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
        writer_cv_.wait(g, [this] { return writer_quit_ || write_wanted_; });
        if (writer_quit_) return;  // shutdown flushes what is left
        // Cleared before the copy and under the same lock: a change made during the write sets it
        // again and brings another round.
        write_wanted_ = false;
        Settings snapshot = settings_;
        // Taken together with the copy, so the number names exactly that state.
        uint64_t version = settings_version_;
        std::string file = settings_file_;
        // The disk is touched without mu_, so commands do not wait for it.
        g.unlock();
        write_snapshot(file, version, snapshot);
        g.lock();
    }
}

// Writes the present settings on the caller's thread; returns true without a write when they are
// already stored.
bool Processor::flush_settings(std::string *error) {
    std::unique_lock<std::mutex> g(mu_);
    // Takes over the request the writer may not have seen yet, since the snapshot below contains
    // it.
    write_wanted_ = false;
    Settings snapshot = settings_;
    uint64_t version = settings_version_;
    std::string file = settings_file_;
    g.unlock();
    // Also waits out a write the writer has under way, and retries one that failed.
    return write_snapshot(file, version, snapshot, error);
}

bool Processor::write_snapshot(const std::string &file, uint64_t version, const Settings &settings,
                               std::string *error) {
    // One write at a time. The version is compared inside the lock, so a thread that waited here
    // sees what the one before it stored.
    std::lock_guard<std::mutex> io(io_mu_);
    // Counts as a failure so that sync_settings() can report it; stop() and shutdown() ignore the
    // result.
    if (file.empty()) {
        if (error) *error = "no state directory: the settings are kept in memory only";
        return false;
    }
    // With version 6 on disk a snapshot of version 5 is skipped and still succeeds, because the
    // file already holds something newer.
    if (version <= written_version_) return true;
    std::string why;
    if (save_settings(file, settings, &why)) {
        written_version_ = version;
        reasons().clear("settings");
        return true;
    }
    say_unwritten(why);
    if (error) *error = why;
    return false;
}

bool Processor::sync_settings(std::string *error) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!initialized_) {
            if (error) *error = "the network processor is not initialised";
            return false;
        }
    }
    // Called with mu_ released, because flush_settings() locks it itself.
    return flush_settings(error);
}

bool Processor::idle() const {
    std::lock_guard<std::mutex> g(mu_);
    // delivering_ is needed beside the queue: the thread empties that before it hands the events
    // on.
    return queue_.empty() && !delivering_ && in_flight_ == 0 && in_callback_ == 0;
}

int64_t Processor::clock_now_ms() const {
    // Measured on the steady clock, so a change of the host's time does not make the device clock
    // jump while it runs.
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock_ref_);
    return clock_base_ms_ + since.count();
}

// ---- device -----------------------------------------------------------------------

int Processor::start() {
    bool need_init;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Only looked at here and acted on after the lock is released, because init() takes mu_
        // itself.
        need_init = !initialized_;
    }
    if (need_init) {
        // Started without init(): no stored settings, the host's own network.
        std::string error;
        if (!init(Config{}, &error)) return SL_ERROR_GENERAL;
    }
    std::lock_guard<std::mutex> g(mu_);
    // A second start changes nothing and queues no event.
    if (running_) return active_role_;
    running_ = true;
    ++generation_;
    // The one place where a running processor takes up the stored role; a mode set later waits for
    // the next start.
    active_role_ = settings_.role;
    joined_ = has_ip_ = false;
    link_.reset();
    // An access point gives itself its address, so the firmware hears of it right after the start.
    // has_ip_ stays false, as network_up() does not ask for it in this role.
    if (active_role_ == ROLE_AP) {
        Event e;
        e.kind = Event::Kind::NetApp;
        e.id = SL_NETAPP_IPV4_IPACQUIRED_EVENT;
        e.ip = e.gateway = e.dns = kApOwnAddress;
        queue(e);
    }
    return active_role_;
}

int Processor::stop(unsigned timeout_ms) {
    std::unique_lock<std::mutex> g(mu_);
    if (!running_locked()) return 0;
    running_ = false;
    ++generation_;
    // What was queued but not delivered is dropped; events on their way to the spawn task fail the
    // generation check.
    queue_.clear();
    joined_ = has_ip_ = false;
    link_.reset();
    close_all_sockets();
    // 200 ms at a time scale of 0.5 become 100000 microseconds.
    auto wait = std::chrono::microseconds(static_cast<long long>(timeout_ms * 1000.0 * time_scale()));
    // Gives up mu_ while waiting, which the commands and handlers need in order to leave. After
    // the timeout the stop goes on regardless.
    idle_cv_.wait_for(g, wait, [this] { return in_flight_ == 0 && in_callback_ == 0; });
    g.unlock();
    // A stopped processor may lose power next: what was set is on disk first.
    flush_settings();
    return 0;
}

// *len is the space offered on entry and the size written on return. Too little space is refused
// and leaves values untouched.
int Processor::dev_get(uint8_t id, uint8_t *option, uint8_t *len, uint8_t *values) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    if (id != SL_DEVICE_GENERAL_CONFIGURATION || !option || !len || !values) return SL_EINVAL;
    if (*option == SL_DEVICE_GENERAL_VERSION) {
        if (*len < sizeof(SlVersionFull)) return SL_EINVAL;
        // Built in a zeroed local and then copied, so fields not set here read as zero and values
        // needs no particular alignment.
        SlVersionFull v;
        std::memset(&v, 0, sizeof v);
        v.ChipFwAndPhyVersion.ChipId = 0x10000000;
        const _u32 fw[4] = {1, 2, 0, 0};
        const _u8 phy[4] = {1, 0, 0, 4};
        const _u32 nwp[4] = {3, 1, 0, 0};
        std::memcpy(v.ChipFwAndPhyVersion.FwVersion, fw, sizeof fw);
        std::memcpy(v.ChipFwAndPhyVersion.PhyVersion, phy, sizeof phy);
        std::memcpy(v.NwpVersion, nwp, sizeof nwp);
        v.RomVersion = 1;
        std::memcpy(values, &v, sizeof v);
        *len = sizeof v;
        return 0;
    }
    if (*option == SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME) {
        if (*len < sizeof(SlDateTime_t)) return SL_EINVAL;
        int64_t ms = clock_now_ms();
        // Rounds down for times before 1970 too: -1 ms gives -((1 + 999) / 1000) = -1 s, where a
        // plain division would give 0.
        int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        // Rounds down as well, which keeps rem between 0 and 86399. -1 s is day -1 with rem 86399,
        // that is 23:59:59 on the last day of 1969.
        int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
        int64_t rem = secs - days * 86400;
        int64_t y;
        unsigned m, d;
        civil_from_days(days, &y, &m, &d);
        SlDateTime_t t;
        std::memset(&t, 0, sizeof t);
        t.sl_tm_sec = static_cast<_u32>(rem % 60);
        t.sl_tm_min = static_cast<_u32>(rem / 60 % 60);
        t.sl_tm_hour = static_cast<_u32>(rem / 3600);
        t.sl_tm_day = d;
        t.sl_tm_mon = m;
        t.sl_tm_year = static_cast<_u32>(y);
        // Adding 11 to the remainder keeps the sum positive before 1970: day 0 gives 11 % 7 = 4,
        // day -1 gives 10 % 7 = 3.
        t.sl_tm_week_day = static_cast<_u32>(((days % 7) + 11) % 7);  // 0 = Sunday; 1970-01-01 was a Thursday
        // Counts from 1, so 1 January is day 1.
        t.sl_tm_year_day = static_cast<_u32>(days - days_from_civil(y, 1, 1) + 1);
        std::memcpy(values, &t, sizeof t);
        *len = sizeof t;
        return 0;
    }
    return SL_EINVAL;
}

int Processor::dev_set(uint8_t id, uint8_t option, uint8_t len, const uint8_t *values) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    if (id != SL_DEVICE_GENERAL_CONFIGURATION || option != SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME || !values ||
        len != sizeof(SlDateTime_t))
        return SL_EINVAL;
    SlDateTime_t t;
    std::memcpy(&t, values, sizeof t);
    // Checked before the conversion, which expects a month and day that exist.
    if (!valid_date(t)) return SL_EINVAL;
    // 1970-01-02 01:00:00 gives 86400 + 3600 = 90000 seconds.
    int64_t secs = days_from_civil(t.sl_tm_year, t.sl_tm_mon, t.sl_tm_day) * 86400 + t.sl_tm_hour * 3600 +
                   t.sl_tm_min * 60 + t.sl_tm_sec;
    // In memory at once; the writer keeps it, so the caller never waits on the disk.
    settings_.clock = ClockSetting{secs, unix_ms_now()};
    save_later();
    // The base and its reference moment change together under the lock, so no reader adds the time
    // since the old setting to the new one.
    clock_base_ms_ = secs * 1000;
    clock_ref_ = std::chrono::steady_clock::now();
    return 0;
}

// ---- WLAN commands ----------------------------------------------------------------

int Processor::wlan_set_mode(uint8_t mode) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    if (mode != ROLE_STA && mode != ROLE_AP && mode != ROLE_P2P) return SL_EINVAL;
    Settings next = settings_;
    // Changes only the stored role; active_role_ keeps its value until the next start().
    next.role = mode;
    return save(next);
}

int Processor::wlan_policy_set(uint8_t type, uint8_t policy, const uint8_t *val, uint8_t len) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    Settings next = settings_;
    switch (type) {
        case SL_POLICY_CONNECTION:
            // Only the lowest five bits may be set: 0x1f is accepted, 0x20 refused.
            if (policy & ~0x1f) return SL_EINVAL;
            next.connection_policy = policy;
            break;
        case SL_POLICY_SCAN:
            if (policy > 1) return SL_EINVAL;
            next.scan_policy = policy;
            // The interval is optional: either four bytes come with it, or both the pointer and
            // the length are zero. A mixture is refused.
            if (val && len == sizeof(uint32_t)) {
                uint32_t interval;
                std::memcpy(&interval, val, sizeof interval);
                next.scan_interval = interval;
            } else if (val || len) {
                return SL_EINVAL;
            }
            break;
        case SL_POLICY_PM:
            if (policy > 3) return SL_EINVAL;
            next.pm_policy = policy;
            break;
        default:
            return SL_EINVAL;
    }
    return save(next);
}

int Processor::wlan_profile_del(int16_t index) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    Settings next = settings_;
    if (index == 0xFF) {
        next.profiles = nlohmann::json::array();
    } else if (index >= 0 && index < 7) {
        // An index below 7 without a stored profile succeeds and removes nothing. After an erase
        // the later profiles move down by one.
        if (static_cast<size_t>(index) < next.profiles.size()) next.profiles.erase(static_cast<size_t>(index));
    } else {
        return SL_EINVAL;
    }
    return save(next);
}

int Processor::wlan_disconnect() {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    // Without a join there is no event either, only the error code.
    if (!joined_ || !link_) return SL_ENOTCONN;
    joined_ = has_ip_ = false;
    // Copied before link_ is cleared, because the event still names the network that was left.
    Link l = *link_;
    link_.reset();  // a station that asked to leave does not rejoin by itself
    queue(wlan_event(SL_WLAN_DISCONNECT_EVENT, l, SL_WLAN_DISCONNECT_USER_INITIATED));
    return 0;
}

int Processor::wlan_connect(const int8_t *name, int16_t name_len, const uint8_t *mac, const SlSecParams_t *sec,
                            const SlSecParamsExt_t *ext) {
    // Must come before the lock: it takes mu_ itself and may read the file.
    reload_world_if_changed();
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    // The name is counted, not terminated, and has 1 to 32 bytes. Extended security parameters are
    // refused outright.
    if (!name || name_len <= 0 || name_len > 32 || ext) return SL_EINVAL;
    if (active_role_ != ROLE_STA) return SL_EINVAL;
    Link req;
    req.ssid.assign(reinterpret_cast<const char *>(name), static_cast<size_t>(name_len));
    // No security parameters at all means an open network.
    req.security = sec ? sec->Type : SL_SEC_TYPE_OPEN;
    if (req.security > SL_SEC_TYPE_WPA_WPA2) return SL_EINVAL;
    if (sec && req.security != SL_SEC_TYPE_OPEN) {
        if (!sec->Key || sec->KeyLen == 0 || sec->KeyLen > 64) return SL_EINVAL;
        req.key.assign(reinterpret_cast<const char *>(sec->Key), sec->KeyLen);
    }
    if (mac) {
        std::array<uint8_t, 6> b;
        std::memcpy(b.data(), mac, 6);
        req.wanted_bssid = b;
    }
    // Tested after the arguments, so a malformed request gets SL_EINVAL even while joined. The
    // present link is left alone.
    if (joined_) return SL_EALREADY;
    // A wrong passphrase or an absent access point is no error: the join simply never
    // happens. Only the debug log says why.
    std::string why;
    if (auto l = find_access_point(req, &why)) join(*l);
    else reasons().say("join", why);
    return 0;
}

int Processor::wlan_set(uint16_t id, uint16_t option, uint16_t len, const uint8_t *values) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    if (!values) return SL_EINVAL;
    Settings next = settings_;
    if (id == SL_WLAN_CFG_AP_ID && option == WLAN_AP_OPT_SSID) {
        if (len == 0 || len > 32) return SL_EINVAL;
        // Stored as counted bytes; the length, not a NUL, ends the name.
        next.ap_ssid.assign(reinterpret_cast<const char *>(values), len);
    } else if (id == SL_WLAN_CFG_GENERAL_PARAM_ID && option == WLAN_GENERAL_PARAM_OPT_STA_TX_POWER) {
        if (len != 1 || values[0] > 15) return SL_EINVAL;
        next.tx_power = values[0];
    } else {
        return SL_EINVAL;
    }
    return save(next);
}

int Processor::wlan_get(uint16_t id, uint16_t *option, uint16_t *len, uint8_t *values) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    if (!option || !len || !values) return SL_EINVAL;
    if (id == SL_WLAN_CFG_AP_ID && *option == WLAN_AP_OPT_SSID) {
        // A name longer than the space offered is cut. With a 5-byte name and *len of 32, 5 bytes
        // are copied, 27 are zeroed and *len returns 5.
        size_t n = std::min<size_t>(settings_.ap_ssid.size(), *len);
        std::memcpy(values, settings_.ap_ssid.data(), n);
        std::memset(values + n, 0, *len - n);
        *len = static_cast<uint16_t>(n);
        return 0;
    }
    if (id == SL_WLAN_CFG_GENERAL_PARAM_ID && *option == WLAN_GENERAL_PARAM_OPT_STA_TX_POWER) {
        if (*len < 1) return SL_EINVAL;
        values[0] = settings_.tx_power;
        *len = 1;
        return 0;
    }
    return SL_EINVAL;
}

int Processor::wlan_rx_filter_set(uint8_t operation, const uint8_t *buf, uint16_t len) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    // The length must match the command record exactly, so the copy below reads only what the
    // caller supplied.
    if (operation != SL_REMOVE_RX_FILTER || !buf || len != sizeof(_WlanRxFilterOperationCommandBuff_t))
        return SL_EINVAL;
    _WlanRxFilterOperationCommandBuff_t cmd;
    std::memcpy(&cmd, buf, sizeof cmd);
    Settings next = settings_;
    // Removes each filter whose bit is set in the mask: id 10 is looked up in byte 10 / 8 = 1, bit
    // 10 % 8 = 2.
    std::erase_if(next.rx_filters, [&](int id) { return (cmd.FilterIdMask[id / 8] >> (id % 8)) & 1; });
    return save(next);
}

// ---- network configuration and applications ---------------------------------------

int Processor::net_cfg_set(uint8_t id, uint8_t option, uint8_t len, const uint8_t *values) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    if (!values) return SL_EINVAL;
    Settings next = settings_;
    if (id == SL_IPV4_STA_P2P_CL_DHCP_ENABLE) {
        if (option != 1 || len != 1 || values[0] > 1) return SL_EINVAL;
        // join() reads this, so it governs the next join; a station that is already joined keeps
        // its state.
        next.dhcp = values[0] == 1;
    } else if (id == SL_MAC_ADDRESS_SET) {
        if (len != 6) return SL_EINVAL;
        std::memcpy(next.mac.data(), values, 6);
    } else {
        return SL_EINVAL;
    }
    return save(next);
}

int Processor::net_cfg_get(uint8_t id, uint8_t *option, uint8_t *len, uint8_t *values) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    if (!len || !values) return SL_EINVAL;
    if (id == SL_MAC_ADDRESS_GET) {
        if (*len < 6) return SL_EINVAL;
        std::memcpy(values, settings_.mac.data(), 6);
        *len = 6;
        return 0;
    }
    if (id == SL_IPV4_STA_P2P_CL_DHCP_ENABLE) {
        if (*len < 1) return SL_EINVAL;
        values[0] = settings_.dhcp ? 1 : 0;
        *len = 1;
        // Reported only when the caller gave a place for it.
        if (option) *option = 1;
        return 0;
    }
    return SL_EINVAL;
}

int Processor::net_app_set(uint8_t app, uint8_t option, uint8_t len, const uint8_t *value) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    if (app != SL_NET_APP_DEVICE_CONFIG_ID || !value) return SL_EINVAL;
    // The length limits below apply to the text before the first NUL: "box" sent with two trailing
    // zero bytes counts as 3.
    std::string text = bytes_until_nul(value, len);
    Settings next = settings_;
    if (option == NETAPP_SET_GET_DEV_CONF_OPT_DEVICE_URN) {
        if (text.empty() || text.size() > 32) return SL_EINVAL;
        next.device_name = text;
    } else if (option == NETAPP_SET_GET_DEV_CONF_OPT_DOMAIN_NAME) {
        if (text.empty() || text.size() > 63) return SL_EINVAL;
        next.domain_name = text;
    } else {
        return SL_EINVAL;
    }
    return save(next);
}

int Processor::net_app_get(uint8_t app, uint8_t option, uint8_t *len, uint8_t *value) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    if (app != SL_NET_APP_DEVICE_CONFIG_ID || !len || !value) return SL_EINVAL;
    const std::string *text;
    if (option == NETAPP_SET_GET_DEV_CONF_OPT_DEVICE_URN)
        text = &settings_.device_name;
    else if (option == NETAPP_SET_GET_DEV_CONF_OPT_DOMAIN_NAME)
        text = &settings_.domain_name;
    else
        return SL_EINVAL;
    // A longer text is cut to the space offered, and *len then reports the cut length.
    size_t n = std::min<size_t>(text->size(), *len);
    std::memcpy(value, text->data(), n);
    if (n < *len) value[n] = 0;  // a terminator when there is room; never past the space offered
    *len = static_cast<uint8_t>(n);
    return 0;
}

int Processor::mdns_register(const int8_t *name, uint8_t name_len, const int8_t *text, uint8_t text_len,
                             uint16_t port, uint32_t ttl, uint32_t options) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    // A missing text is accepted only with a zero length.
    if (!name || name_len == 0 || (!text && text_len)) return SL_EINVAL;
    MdnsService s;
    s.name.assign(reinterpret_cast<const char *>(name), name_len);
    if (s.name.find('\0') != std::string::npos) return SL_EINVAL;
    if (text) s.text.assign(reinterpret_cast<const char *>(text), text_len);
    s.port = port;
    s.ttl = ttl;
    s.options = options;
    Settings next = settings_;
    // The old entry goes before the limit is tested, so one of 16 registered services can still be
    // replaced. When the limit refuses a new one, only the copy was changed and settings_ keeps
    // its list.
    std::erase_if(next.mdns_services, [&](const MdnsService &m) { return m.name == s.name; });
    if (next.mdns_services.size() >= 16) return SL_ENOMEM;
    next.mdns_services.push_back(std::move(s));
    return save(next);
}

int Processor::mdns_unregister(const int8_t *name, uint8_t name_len) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    Settings next = settings_;
    if (name_len == 0) {
        next.mdns_services.clear();
    } else {
        if (!name) return SL_EINVAL;
        std::string n(reinterpret_cast<const char *>(name), name_len);
        size_t before = next.mdns_services.size();
        std::erase_if(next.mdns_services, [&](const MdnsService &m) { return m.name == n; });
        // An unknown name is an error, and nothing is written.
        if (next.mdns_services.size() == before) return SL_EINVAL;
    }
    return save(next);
}

// ---- injection ----------------------------------------------------------------------

bool Processor::inject(const std::string &command, std::string *error) {
    auto fail = [&](const std::string &why) {
        if (error) *error = "inject '" + command + "': " + why;
        return false;
    };
    std::istringstream in(command);
    std::vector<std::string> w;
    // Words after the eighth are not read. No command takes more than two arguments, so the count
    // test below still refuses such a line.
    for (std::string t; w.size() < 8 && in >> t;) w.push_back(t);
    if (w.empty()) return fail("empty command");
    auto number = [](const std::string &t, long lo, long hi, long *out) {
        char *end = nullptr;
        // strtol() sets errno on overflow but does not clear it, so an old error would otherwise
        // refuse a good number. Base 0 takes hex and octal too: 0x10 is 16 and 010 is 8.
        errno = 0;
        long v = std::strtol(t.c_str(), &end, 0);
        if (t.empty() || *end != '\0' || errno || v < lo || v > hi) return false;
        *out = v;
        return true;
    };
    const std::string &verb = w[0];
    // Counts the words after the verb, both bounds included.
    auto args = [&](size_t lo, size_t hi) { return w.size() - 1 >= lo && w.size() - 1 <= hi; };

    std::lock_guard<std::mutex> g(mu_);
    if (!initialized_) return fail("the network processor is not initialised");

    if (verb == "ap-down" || verb == "ap-up") {
        if (!args(1, 1)) return fail("expected: " + verb + " SSID");
        // Works before start() as well. The override outlasts a stop and a new start and is
        // cleared by init() and shutdown().
        ap_override_[w[1]] = verb == "ap-up";
        review_links();
        return true;
    }
    if (verb != "wlan-connect" && verb != "wlan-disconnect" && verb != "wlan-event" && verb != "ip-acquired" &&
        verb != "netapp-event" && verb != "sock-tx-failed" && verb != "sock-event")
        return fail("unknown command; known: wlan-connect [SSID [BSSID]], wlan-disconnect REASON, wlan-event ID, "
                    "ip-acquired IP GATEWAY, netapp-event ID, sock-tx-failed SD STATUS, sock-event ID, "
                    "ap-down SSID, ap-up SSID");
    // The remaining commands queue events, which deliver() would drop while the processor is
    // stopped.
    if (!running_locked()) return fail("the network processor is not running");

    if (verb == "wlan-connect") {
        if (!args(0, 2)) return fail("expected: wlan-connect [SSID [BSSID]]");
        // Begins with the remembered link, or else the world's first access point, and lets the
        // arguments replace parts of it. Unlike join() it checks neither presence nor security and
        // queues no address event.
        Link l = link_ ? *link_ : Link{};
        if (!link_ && has_world_ && !world_.access_points.empty()) {
            l.ssid = world_.access_points[0].ssid;
            l.bssid = world_.access_points[0].bssid;
        }
        if (w.size() > 1) l.ssid = w[1];
        if (l.ssid.size() > 255) return fail("an SSID has at most 255 bytes");
        if (w.size() > 2 && !parse_mac(w[2], &l.bssid)) return fail("not a BSSID: " + w[2]);
        joined_ = true;
        link_ = l;
        queue(wlan_event(SL_WLAN_CONNECT_EVENT, l, 0));
        return true;
    }
    if (verb == "wlan-disconnect") {
        long reason;
        if (!args(1, 1) || !number(w[1], 0, 255, &reason)) return fail("expected: wlan-disconnect REASON (0-255)");
        // Without a link the event carries an empty SSID. link_ is kept, unlike in
        // wlan_disconnect(), so a later review_links() may rejoin it.
        Link l = link_ ? *link_ : Link{};
        joined_ = has_ip_ = false;
        queue(wlan_event(SL_WLAN_DISCONNECT_EVENT, l, static_cast<uint8_t>(reason)));
        return true;
    }
    if (verb == "ip-acquired") {
        uint32_t ip, gw;
        if (!args(2, 2) || !parse_ipv4(w[1], &ip) || !parse_ipv4(w[2], &gw))
            return fail("expected: ip-acquired IP GATEWAY (dotted quads)");
        // Set whether or not the station is joined; network_up() still asks for both. The gateway
        // also serves as the DNS server.
        has_ip_ = true;
        Event e;
        e.kind = Event::Kind::NetApp;
        e.id = SL_NETAPP_IPV4_IPACQUIRED_EVENT;
        e.ip = ip;
        e.gateway = e.dns = gw;
        queue(e);
        return true;
    }
    if (verb == "sock-tx-failed") {
        long sd, status;
        if (!args(2, 2) || !number(w[1], 0, 255, &sd) || !number(w[2], -32768, 32767, &status))
            return fail("expected: sock-tx-failed SD STATUS");
        Event e;
        e.kind = Event::Kind::Sock;
        e.id = SL_SOCKET_TX_FAILED_EVENT;
        e.sd = static_cast<uint8_t>(sd);
        e.status = static_cast<int16_t>(status);
        queue(e);
        return true;
    }
    long id;
    if (!args(1, 1) || !number(w[1], 0, 0xffffffffL, &id)) return fail("expected: " + verb + " ID");
    Event e;
    // Other verbs were refused or handled above, so the last case can only be sock-event. Fields
    // other than the id keep their defaults.
    e.kind = verb == "wlan-event" ? Event::Kind::Wlan : verb == "netapp-event" ? Event::Kind::NetApp : Event::Kind::Sock;
    e.id = static_cast<uint32_t>(id);
    queue(e);
    return true;
}

}  // namespace hostnetproc::detail
