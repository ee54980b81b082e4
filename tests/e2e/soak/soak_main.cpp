// Presses in a row against a world, S2 and S3 in turn, each after the previous end
// banner. After every run: exactly as many messages as presses, the arena at its idle
// level, the network processor's host sockets and the image's descriptors unchanged.
// Prints the figures; exits 0 only if every check held.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "bell_session.h"
#include "console_match.h"
#include "world_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds, stretched on a smaller or busier machine.
const auto kRunTimeout = bell::stretched(30s);
const auto kMessageTimeout = bell::stretched(10s);

using bell::kDelivering;

int usage(const char *me, int code) {
    std::fprintf(code == 0 ? stdout : stderr,
                 "usage: %s [--presses N] [--quiet]\n"
                 "  --presses N  presses to make (default 20)\n"
                 "  --quiet      no line per press, only the figures\n",
                 me);
    return code;
}


size_t wait_messages(const bell::World &w, size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const size_t have = w.messages().size();
        if (have >= n || Clock::now() >= deadline) return have;
        std::this_thread::sleep_for(5ms);
    }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char **argv) {
    long presses = 20;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return usage(argv[0], 0);
        if (a == "--quiet") {
            quiet = true;
        } else if (a == "--presses" && i + 1 < argc) {
            char *end = nullptr;
            presses = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || presses < 1 || presses > 100000) {
                std::fprintf(stderr, "%s: --presses needs a number from 1 to 100000\n", argv[0]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "%s: unknown option '%s'\n", argv[0], a.c_str());
            return usage(argv[0], 2);
        }
    }

    std::vector<std::string> failures;
    long runs = 0;
    size_t received = 0;
    bell::Figures idle, last, worst;
    std::vector<double> runMs;
    const auto started = Clock::now();
    try {
        // Receive time-outs of 0.5 s on the machine this was tuned on: room for a TLS answer
        // under a sanitizer; more on a smaller or busier machine.
        bell::World world(world_fixture::machine_time_scale(0.05));
        bell::Image image(world);
        const bell::Stream &console = image.console();
        idle = image.figures();
        idle.descriptors = image.descriptors_at_rest();
        // From here the peak is the runs' own, not the start-up's.
        if (image.control("heap reset-peak") != "ok") failures.push_back("heap reset-peak refused");
        last = worst = image.figures();
        std::printf("soak: %ld presses; idle arena %ld bytes (peak %ld), %ld network-processor sockets, %ld descriptors\n",
                    presses, idle.heap_in_use, idle.heap_peak, idle.sockets, idle.descriptors);
        for (long i = 1; i <= presses && failures.size() < 10; ++i) {
            const char *button = i % 2 ? "S2" : "S3";
            const size_t from = console.size();
            const auto t0 = Clock::now();
            image.press(button);
            const size_t end = console.wait_line(bell::kEndBanner, from, kRunTimeout);
            if (end == std::string::npos) {
                failures.push_back("press " + std::to_string(i) + " (" + button + "): no end banner");
                break;  // the image is stuck; nothing after this would mean anything
            }
            runMs.push_back(ms(Clock::now() - t0));
            ++runs;
            const bell::Run run = bell::run_after(console, from);
            if (!console_match::missing_in_order(run.lines, kDelivering).empty())
                failures.push_back("press " + std::to_string(i) + ": the run did not reach the gateway");
            received = wait_messages(world, static_cast<size_t>(i), kMessageTimeout);
            if (received != static_cast<size_t>(i))
                failures.push_back("after press " + std::to_string(i) + ": " + std::to_string(received) + " messages");
            // At rest: the end banner is on the console a moment before the firmware has
            // given back the console's own buffer for it.
            image.idle();
            last = image.figures();
            last.descriptors = image.descriptors_at_rest();
            worst.heap_peak = std::max(worst.heap_peak, last.heap_peak);
            if (last.heap_in_use != idle.heap_in_use)
                failures.push_back("after press " + std::to_string(i) + ": arena at " + std::to_string(last.heap_in_use));
            if (last.sockets != idle.sockets)
                failures.push_back("after press " + std::to_string(i) + ": " + std::to_string(last.sockets) + " sockets");
            if (last.descriptors != idle.descriptors)
                failures.push_back("after press " + std::to_string(i) + ": " + std::to_string(last.descriptors) +
                                   " descriptors");
            if (!quiet)
                std::printf("press %4ld %s: %6.1f ms, messages %zu, arena %ld, sockets %ld, descriptors %ld\n", i, button,
                            runMs.back(), received, last.heap_in_use, last.sockets, last.descriptors);
        }
        // At rest, no run is under way or still to come: the banners are final.
        image.idle();
        const size_t starts = console.count_lines(bell::kStartBanner);
        if (starts != static_cast<size_t>(runs))
            failures.push_back(std::to_string(starts) + " start banners for " + std::to_string(runs) + " presses");
        if (image.stop() != 0) failures.push_back("the image did not stop cleanly");
        if (std::string r = bell::sanitizer_report(image.trace().text()); !r.empty()) failures.push_back("the image: " + r);
        if (world.stop() != 0) failures.push_back("the world did not stop cleanly");
        if (std::string r = bell::sanitizer_report(world.errors()); !r.empty()) failures.push_back("the world: " + r);
        // Both gone, the gateway's store is final: not one message more than the runs.
        received = world.messages().size();
        if (received != static_cast<size_t>(runs))
            failures.push_back(std::to_string(received) + " messages for " + std::to_string(runs) + " runs");
        for (const auto &m : world.messages())
            if (m.value("to", "") != bell::settings().recipient || m.value("body", "") != bell::settings().message) {
                failures.push_back("a message is not the setting's text for the recipient: " + m.dump());
                break;
            }
    } catch (const std::exception &e) {
        failures.push_back(e.what());
    }

    std::sort(runMs.begin(), runMs.end());
    const double total = ms(Clock::now() - started) / 1000.0;
    std::printf("\nsoak figures\n");
    auto figure = [](const char *name, const std::string &value) { std::printf("  %-26s %s\n", name, value.c_str()); };
    auto pair = [](long a, long b) { return std::to_string(a) + " / " + std::to_string(b); };
    figure("presses made", std::to_string(presses));
    figure("runs ended", std::to_string(runs));
    figure("messages received", std::to_string(received));
    figure("arena idle / after, bytes", pair(idle.heap_in_use, last.heap_in_use) + " (peak in the runs " +
                                            std::to_string(worst.heap_peak) + " of 32768)");
    figure("sockets before / after", pair(idle.sockets, last.sockets));
    figure("descriptors before / after", pair(idle.descriptors, last.descriptors));
    if (!runMs.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f", runMs.front(), runMs[runMs.size() / 2], runMs.back());
        figure("run ms min / median / max", text);
    }
    char wall[32];
    std::snprintf(wall, sizeof wall, "%.1f s", total);
    figure("wall time", wall);
    for (const auto &f : failures) std::printf("FAILED: %s\n", f.c_str());
    std::printf("%s\n", failures.empty() ? "soak passed" : "soak FAILED");
    return failures.empty() ? 0 : 1;
}
