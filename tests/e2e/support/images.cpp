/*
 * Gives each image's path from its environment variable, or the one compiled in when that is unset
 * or empty.
 */
#include "images.h"

#include <cstdlib>

namespace e2e {

namespace {

std::string from_env(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

}  // namespace

std::string production_image() { return from_env("DOORBELL_IMAGE", DOORBELL_IMAGE_PATH); }
std::string test_image() { return from_env("DOORBELL_TEST_IMAGE", DOORBELL_TEST_IMAGE_PATH); }

}  // namespace e2e
