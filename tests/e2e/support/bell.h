// A running world with one image started against it: the usual arrangement of an
// end-to-end test. The world is stopped and removed, and the image ended by its pid,
// when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "images.h"
#include "world_fixture.h"

namespace e2e {

// A world that follows the build's settings, as the images were built with them.
inline world_fixture::Options with_time_scale(double scale) {
    world_fixture::Options o;
    o.time_scale = scale;
    o.build_settings = true;
    return o;
}

struct BellOptions {
    // Time scale 0.05 on the machine it was tuned on: the processor's 10-s receive time-outs
    // become 0.5 s, long enough for a TLS answer under a sanitizer while other worlds run
    // beside it; longer on a smaller or busier machine.
    world_fixture::Options world = with_time_scale(world_fixture::machine_time_scale(0.05));
    std::string image = production_image();
    bool access_point = true;             // present when the image starts
    // More options for the image. The trace shows when the buttons are armed.
    std::vector<std::string> image_args{"--trace"};
    std::vector<std::string> image_env;   // added to the image's environment, "NAME=value" each
    bool start_image = true;              // false: the test starts it with start_image()
};

class Bell {
public:
    explicit Bell(BellOptions options = {}) : world(options.world), options_(std::move(options)) {
        world.start();
        if (!options_.access_point) world.ctl_ok({"ap", ap_ssid(), "down"});
        if (options_.start_image) start_image();
    }

    // Ends the image and the world by their pids; both must stop cleanly (exit 0), which
    // under the sanitizers also means no report at exit.
    ~Bell() {
        stop_image();
        EXPECT_EQ(world.stop(), 0) << "the world's exit; its errors:\n" << world.launcher_errors();
    }
    Bell(const Bell &) = delete;
    Bell &operator=(const Bell &) = delete;

    void stop_image() {
        if (!image) return;
        EXPECT_EQ(image->stop(), 0) << "the image's exit; its standard error:\n" << image->errors();
        image.reset();
    }

    void start_image() {
        stop_image();
        image_runner::Options o = image_runner::against_world(world.dir(), options_.image_args);
        o.wait_factor = world_fixture::machine_factor();  // as the world's time-outs are stretched
        o.env = options_.image_env;
        image = std::make_unique<ImageProcess>(options_.image, std::move(o));
    }

    // Starts a new process on the same state directory: a power cycle.
    void power_cycle() { start_image(); }

    // Waits (bounded) for the end of the start-up: joined, and both buttons armed. The
    // console's last line comes before the arming, and a press in between would be
    // forgotten, as on the chip; the start-up is over when the image comes to rest.
    ::testing::AssertionResult joined(std::chrono::milliseconds timeout = 20s) {
        if (!image->wait_for("Connected to the AP: " + ap_ssid() + "\r\n", 1, timeout))
            return ::testing::AssertionFailure() << "no join; console:\n"
                                                 << visible(image->console()) << "\nstderr:\n"
                                                 << image->errors();
        return idle(timeout);
    }

    // Waits (bounded) until the image has nothing left to do without a press or a change
    // of the world, with all it printed on the console by then in image->console().
    ::testing::AssertionResult idle(std::chrono::milliseconds timeout = 20s) {
        const std::string why = image->idle(timeout);
        if (why.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the image did not come to rest: " << why << "; console:\n"
                                             << visible(image->console()) << "\nstderr:\n"
                                             << image->errors();
    }

    // The network processor's stored settings are on disk.
    ::testing::AssertionResult settings_on_disk() {
        const std::string why = image->sync_settings();
        if (why.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "settings sync: " << why;
    }

    // Presses `button` and waits (bounded) for the end banner of run number `run`.
    ::testing::AssertionResult press_and_finish(const std::string &button, size_t run,
                                                std::chrono::milliseconds timeout = 20s) {
        image->press(button);
        if (image->wait_for(kEndBanner, run, timeout)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "run " << run << " did not end; console:\n"
                                             << visible(image->console());
    }

    size_t runs() const { return count(image->console(), kStartBanner); }

    // The access point the image joins, from the build's settings of that image.
    std::string ap_ssid() const {
        return world_fixture::build_setting(options_.image == test_image() ? "doorbell-test" : "doorbell", "ap_ssid");
    }

    world_fixture::World world;
    std::unique_ptr<ImageProcess> image;

private:
    BellOptions options_;
};

}  // namespace e2e
