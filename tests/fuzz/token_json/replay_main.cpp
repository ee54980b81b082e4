// Without libFuzzer: runs the files named on the command line, then a fixed
// pseudo-random run of JSON-like texts, through the fuzz entry.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void run(const std::string &input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> seeds;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        // The whole file is kept, NUL bytes included, because the random run below also mutates
        // it.
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        run(seeds.back());
    }

    // Pieces of the gateway's answers, glued and cut at random.
    const std::vector<std::string> atoms = {
        "{", "}", "[", "]", ":", ",", "\"", " ", "\\", "\"access_token\"", "\"expires_in\"",
        "\"NEWtoken0123456789abcdefghij\"", "\"NEWtoken0123456789abcdefghijX\"", "3599", "\"12345678\"",
        "true", "null", "\"a\"", "\\u00e9", "\x01", "x"};
    // The generator's sequence is fixed by the standard, so a failing round comes back on every
    // run with the same seed files.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Without seed files, every text is built from atoms.
        if (!seeds.empty() && rng() % 2 == 0) {
            text = seeds[rng() % seeds.size()];
            const size_t cuts = 1 + rng() % 3;
            // The emptiness test guards the remainder below, since an erase can remove the last
            // characters.
            for (size_t c = 0; c < cuts && !text.empty(); ++c) {
                const size_t at = rng() % text.size();
                text.insert(at, atoms[rng() % atoms.size()]);
                // The text cannot be empty here, as a nonempty atom has just gone in. An erase
                // that reaches past the end stops there.
                if (rng() % 2 == 0) text.erase(rng() % text.size(), 1 + rng() % 4);
            }
        } else {
            // Zero pieces are possible, so the empty text gets tried too.
            const size_t n = rng() % 24;
            for (size_t k = 0; k < n; ++k) text += atoms[rng() % atoms.size()];
        }
        run(text);
    }
    std::printf("token_json: %zu seeds and 20000 generated texts passed\n", seeds.size());
    return 0;
}
