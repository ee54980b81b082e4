/*
 * Answers a lone --version itself; otherwise launcher_main() gets the arguments without the
 * program name and sets the exit status.
 */
#include <iostream>

#include "launcher.h"

int main(int argc, char **argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "doorbell-world " DOORBELL_VERSION "\n";
        return 0;
    }
    return world::launcher_main(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
