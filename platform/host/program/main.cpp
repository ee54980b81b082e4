// An image as a Linux program: options, the network processor's start-up, the inputs
// (standard input, control socket, signals), then the firmware's own main.
//
// Standard output is the console UART and nothing else: messages of this program go
// to standard error.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "control.h"
#include "host_faults.h"
#include "host_heap.h"
#include "host_netproc.h"
#include "host_os.h"
#include "host_trace.h"
#include "host_watchdog.h"
#include "options.h"

// The firmware's main, renamed by the build.
int doorbell_firmware_main();

namespace {

// How long a stop waits for the platform to wind down before leaving regardless.
constexpr auto kShutdownGrace = std::chrono::seconds(3);

std::string g_name = "doorbell";

void say(const std::string &text) {
    std::string line = g_name + ": " + text + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

[[noreturn]] void wrongUsage(const std::string &text) {
    say(text);
    say("try '" + g_name + " --help'");
    std::exit(2);
}

// SIGINT and SIGTERM arrive here, on a thread, never in a handler.
void waitForStop(sigset_t set) {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    hosttrace::print("signal %d: stopping", sig);
    hostfaults::release_hangs();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread([&] {
        hostos::shutdown();
        hostnetproc::shutdown();
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    }).detach();
    {
        std::unique_lock<std::mutex> l(m);
        if (!cv.wait_for(l, kShutdownGrace, [&] { return done; })) {
            hosttrace::print("platform did not stop within the grace time; leaving anyway");
        }
    }
    hostprogram::remove_control_socket();
    // Firmware threads may still be parked in the platform: leave without running
    // static destructors under them. The console is unbuffered, so nothing is lost.
    std::_Exit(0);
}

// The watchdog's reset: the retained memory kept, every descriptor but the console and
// the inputs closed, the image executed afresh with the same options, as a warm reset
// starts the chip's firmware again from its entry.
[[noreturn]] void warmReset(char **argv) {
    say("watchdog: no progress within its bound, resetting the device");
    std::string error;
    if (!hostwatchdog::save_retained(&error)) say("watchdog: the retained memory is lost: " + error);
    hostprogram::remove_control_socket();
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::setenv("DOORBELL_WARM_RESET", "1", 1);
    ::execv("/proc/self/exe", argv);
    say(std::string("watchdog: the reset failed: ") + std::strerror(errno));
    ::_exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        g_name = std::filesystem::path(argv[0]).filename().string();
    }

    hostprogram::Options opt;
    std::string error;
    if (!hostprogram::parse_options(argc, argv, &opt, &error)) wrongUsage(error);
    if (opt.help || opt.version) {
        // The image does not start: standard output is not the UART's yet.
        std::string text = opt.help ? hostprogram::usage(g_name) : hostprogram::version(g_name);
        ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
        (void)ignored;
        return 0;
    }
    hosttrace::enable(opt.trace);
    for (const std::string &f : opt.faults) {
        if (!hostfaults::add_from_text(f, &error)) wrongUsage("option '--fault': " + error);
    }
    if (opt.heap_reserve != 0) {
        hostheap::reserve(opt.heap_reserve);
        if (hostheap::in_use() < opt.heap_reserve) {
            wrongUsage("option '--heap-reserve': the heap cannot spare " +
                       std::to_string(opt.heap_reserve) + " bytes");
        }
    }

    // Every thread made from here on inherits this mask; only waitForStop takes them.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread(waitForStop, stopSignals).detach();

    if (opt.state.empty()) opt.state = hostprogram::default_state_dir(opt.world);
    if (opt.state.empty()) {
        say("no home directory for the default state directory; give one with --state");
        return 1;
    }
    // One that someone else could plant in is a bad option value, not a failed start.
    switch (hostnetproc::prepare_state_dir(opt.state, &error)) {
        case 0: break;
        case 2: wrongUsage(error);
        default: say(error); return 1;
    }
    if (opt.control.empty()) opt.control = opt.state + "/control.sock";
    // Only the watchdog's own reset is warm; any other start is a power-up, which finds
    // nothing retained.
    const char *warm = std::getenv("DOORBELL_WARM_RESET");
    const bool warmStart = warm != nullptr && std::string(warm) == "1";
    ::unsetenv("DOORBELL_WARM_RESET");
    if (!hostwatchdog::retain_in(opt.state + "/retained.bin", warmStart, &error)) say(error);
    hostwatchdog::set_reset([argv] { warmReset(argv); });
    hosttrace::print("state %s, world %s", opt.state.c_str(),
                     opt.world.empty() ? "(none)" : opt.world.c_str());

    if (!hostnetproc::init(hostnetproc::Config{opt.state, opt.world}, &error)) {
        say(error.empty() ? "the network processor did not start" : error);
        return 1;
    }
    // The firmware's own waits (back-off, retry pauses) follow the world's time scale.
    hostos::set_time_scale(hostnetproc::time_scale());
    if (!hostprogram::start_control_server(opt.control, std::chrono::milliseconds(opt.control_idle_ms), &error)) {
        say(error);
        hostnetproc::shutdown();
        return 1;
    }
    hostprogram::start_stdin_reader();

    int rc = doorbell_firmware_main();
    hostprogram::remove_control_socket();
    return rc;
}
