// A running world with one image started against it: the usual arrangement of an
// end-to-end test. The world is stopped and removed, and the image ended by its pid,
// when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "image_process.h"
#include "world_fixture.h"

namespace e2e {

struct BellOptions {
    world_fixture::Options world;         // time scale 0.01 unless changed
    std::string image = production_image();
    bool access_point = true;             // present when the image starts
    std::vector<std::string> image_args;  // more options for the image
    bool start_image = true;              // false: the test starts it with start_image()
};

class Bell {
public:
    explicit Bell(BellOptions options = {}) : world(options.world), options_(std::move(options)) {
        world.start();
        if (!options_.access_point) world.ctl_ok({"ap", "BN", "down"});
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
        image = std::make_unique<ImageProcess>(options_.image, world.dir(), options_.image_args);
    }

    // Starts a new process on the same state directory: a power cycle.
    void power_cycle() { start_image(); }

    // Waits (bounded) for the end of the start-up join.
    ::testing::AssertionResult joined() {
        if (image->wait_for(kJoined)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no join; console:\n"
                                             << visible(image->console()) << "\nstderr:\n"
                                             << image->errors();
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

    world_fixture::World world;
    std::unique_ptr<ImageProcess> image;

private:
    BellOptions options_;
};

}  // namespace e2e
