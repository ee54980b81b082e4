// Without libFuzzer: runs the fuzz target over the files named on the command line,
// so the corpus (and every crash once found) stays a regression test in any build.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream f(argv[i], std::ios::binary);
        if (!f) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::printf("%d inputs replayed\n", argc - 1);
    return 0;
}
