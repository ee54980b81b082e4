/*
 * Drops argv[0] and returns the launcher's result as the exit status.
 */
#include <iostream>

#include "launcher.h"

int main(int argc, char **argv) {
    return world::launcher_main(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
