// What a TLS connection's set-up costs before its first byte, piece by piece, as our
// network processor does it for every connection: entropy, DRBG seeding, the CA parsed
// from its file, the client configuration. The CA is the one a world's gateway uses:
//   BENCH_CA_FILE=W/pki/ca.crt build/host-release/bench/tls_setup_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace {

// The personalisation string for the DRBG seed. The array holds 17 bytes with its terminating NUL;
// the seed call passes sizeof kPers - 1, the 16 characters alone.
const unsigned char kPers[] = "tls set-up bench";

void EntropyInit(benchmark::State &state) {
    for (auto _ : state) {
        mbedtls_entropy_context e;
        mbedtls_entropy_init(&e);
        // Lets the address escape, so the compiler must treat the context as used.
        benchmark::DoNotOptimize(&e);
        mbedtls_entropy_free(&e);
    }
}
BENCHMARK(EntropyInit);

// Includes the cost of EntropyInit, since a seed needs a live entropy context to gather from;
// subtract that figure to see the seeding alone.
void EntropyAndDrbgSeed(benchmark::State &state) {
    for (auto _ : state) {
        mbedtls_entropy_context e;
        mbedtls_ctr_drbg_context d;
        mbedtls_entropy_init(&e);
        mbedtls_ctr_drbg_init(&d);
        if (mbedtls_ctr_drbg_seed(&d, mbedtls_entropy_func, &e, kPers, sizeof kPers - 1) != 0) {
            state.SkipWithError("DRBG seed failed");
            break;
        }
        // The DRBG goes first because it keeps a pointer to e for reseeding.
        mbedtls_ctr_drbg_free(&d);
        mbedtls_entropy_free(&e);
    }
}
BENCHMARK(EntropyAndDrbgSeed);

void CaParse(benchmark::State &state) {
    const char *path = std::getenv("BENCH_CA_FILE");
    // getenv gives null for an unset variable, and ifstream must not be handed a null pointer.
    std::ifstream in(path ? path : "");
    if (!in) {
        state.SkipWithError("set BENCH_CA_FILE to a PEM CA (a world's pki/ca.crt)");
        for (auto _ : state) {
        }
        return;
    }
    // Read once, ahead of the loop, so file access stays out of the timing.
    std::vector<unsigned char> pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // mbedtls takes a buffer as PEM only when its last counted byte is NUL: a 1200-byte file goes
    // in as 1201.
    pem.push_back(0);
    for (auto _ : state) {
        // A fresh chain each time, because parsing appends to the one it is given.
        mbedtls_x509_crt ca;
        mbedtls_x509_crt_init(&ca);
        // A positive result counts certificates that failed while others were kept, so a partly
        // read bundle stops the run too.
        if (mbedtls_x509_crt_parse(&ca, pem.data(), pem.size()) != 0) {
            state.SkipWithError("the CA does not parse");
            mbedtls_x509_crt_free(&ca);
            break;
        }
        mbedtls_x509_crt_free(&ca);
    }
}
BENCHMARK(CaParse);

void ClientConfigAndSetup(benchmark::State &state) {
    for (auto _ : state) {
        mbedtls_ssl_config conf;
        mbedtls_ssl_context ssl;
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_init(&ssl);
        // Set-up runs only once the defaults have succeeded. No CA or DRBG is attached to conf,
        // which keeps their cost out of this figure.
        if (mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) != 0 ||
            mbedtls_ssl_setup(&ssl, &conf) != 0) {
            state.SkipWithError("TLS set-up failed");
            break;
        }
        // ssl points into conf from set-up on, so conf has to outlive it.
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
    }
}
BENCHMARK(ClientConfigAndSetup);

}  // namespace

BENCHMARK_MAIN();
