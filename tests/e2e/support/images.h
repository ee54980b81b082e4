// The images of this build as the end-to-end tests run them, and what their consoles
// print that those tests look for.
#pragma once

#include <filesystem>
#include <string>

#include "console_match.h"
#include "image_runner.h"

namespace e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using console_match::count;
using console_match::missing_in_order;
using console_match::visible;
using image_runner::ImageProcess;

// The two images of this build (paths from the build; overridable by the environment
// variables DOORBELL_IMAGE and DOORBELL_TEST_IMAGE).
std::string production_image();
std::string test_image();

// The frame of one notification run on the console.
inline const std::string kStartBanner = "\n\r******** Button Pressed Start ********\n\r";
inline const std::string kEndBanner = "\n\r******** Button Pressed End ********\n\r";
}  // namespace e2e
