/*
 * Builds a small PKI in memory with OpenSSL and writes it out as PEM files. create_pki generates
 * the keys, has make_cert issue two self-signed CAs and then the leaf certificates, and passes
 * each object through pem to write_file_atomic. The CAs must exist before the leaves, because a
 * leaf takes its issuer name and authority key identifier from the CA certificate and its
 * signature from the CA key. OpenSSL failures end in fail, which turns the library's error queue
 * into an exception.
 */
#include "test_pki.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "world_files.h"

namespace world {

namespace {

// One deleter with an overload for each OpenSSL type, so a unique_ptr picks the matching free
// function from its pointer type.
struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Reports the oldest queued OpenSSL error, which is usually the root cause. The queue belongs to
// the thread, so the remaining entries are cleared to keep them out of a later, unrelated error
// message.
[[noreturn]] void fail(const std::string &what) {
    std::string reason = what;
    if (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        reason += ": " + std::string(buf);
    }
    ERR_clear_error();
    throw std::runtime_error("test PKI: " + reason);
}

// For calls that return exactly 1 on success; 0 and negative results both throw.
void check(int ok, const char *what) {
    if (ok != 1) fail(what);
}

Key rsa_key() {
    Key k(EVP_RSA_gen(2048));
    if (!k) fail("RSA key generation failed");
    return k;
}

// The context gives OpenSSL the two certificates it needs to compute values such as "hash" and
// "keyid:always", so the subject's public key must be set before this runs. X509_add_ext stores a
// copy, which leaves ext to be freed here; -1 appends it after the existing extensions.
void add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext) fail("extension " + value);
    check(X509_add_ext(cert, ext.get(), -1), "adding an extension");
}

// issuer == nullptr: self-signed CA.
Cert make_cert(const std::string &common_name, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key,
               const std::string &dns_name) {
    Cert c(X509_new());
    if (!c) fail("X509_new");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(c.get(), 2), "version");

    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial), "serial");
    // With the top bit clear, the number needs no leading zero byte in DER and fits in 16 bytes; a
    // first byte of 0xC5 becomes 0x45.
    serial[0] &= 0x7F;  // positive
    std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c.get()))) fail("serial");

    // Fixed wide validity: the device may be given any clock by the NTP responder.
    check(ASN1_TIME_set_string_X509(X509_getm_notBefore(c.get()), "20000101000000Z"), "notBefore");
    check(ASN1_TIME_set_string_X509(X509_getm_notAfter(c.get()), "20991231235959Z"), "notAfter");

    X509_NAME *name = X509_get_subject_name(c.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char *>("Doorbell World"), -1, -1, 0),
          "subject O");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1, 0),
          "subject CN");
    // The issuer name is copied at this moment, so for a self-signed CA both subject entries must
    // already be in place, or issuer and subject would differ.
    check(X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name), "issuer");
    check(X509_set_pubkey(c.get(), key), "public key");

    X509 *signer = issuer ? issuer : c.get();
    // Every certificate gets a subject key identifier, CAs included: "keyid:always" on a leaf
    // copies the issuer's identifier and fails if the issuer has none.
    add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(c.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        // keyEncipherment: the device's suite uses RSA key exchange.
        add_ext(c.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(c.get(), signer, NID_subject_alt_name, "DNS:" + dns_name);
    }
    // Signing comes last because the signature covers all the fields and extensions above.
    // X509_sign returns the signature length, 256 for a 2048-bit RSA key, so check, which wants
    // exactly 1, cannot be used here.
    if (X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) fail("signing " + common_name);
    return c;
}

// The memory BIO owns the buffer that data points to, so the text is copied into the string before
// the BIO is freed.
std::string pem(X509 *cert) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert), "PEM of a certificate");
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// No cipher or passphrase is given, so the key is written unencrypted and its protection rests on
// the file mode chosen by the caller.
std::string pem(EVP_PKEY *key) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "PEM of a key");
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

}  // namespace

void create_pki(const std::filesystem::path &dir, const PkiNames &names) {
    std::filesystem::create_directories(dir);
    // All leaves share server_key, so a server can present a different certificate without
    // changing its private key.
    Key ca_key = rsa_key(), other_key = rsa_key(), server_key = rsa_key();
    Cert ca = make_cert("Doorbell World Test CA", ca_key.get(), nullptr, nullptr, "");
    Cert other = make_cert("Doorbell World Other CA", other_key.get(), nullptr, nullptr, "");

    // Borrows the host string from names and the issuer from the CA objects, so entries are valid
    // only while those live, which here is the rest of this call.
    struct Leaf {
        const char *file;
        const std::string &host;
        X509 *issuer;
        EVP_PKEY *issuer_key;
    };
    const Leaf leaves[] = {
        {"gateway.crt", names.gateway_host, ca.get(), ca_key.get()},
        {"inspector.crt", names.inspector_host, ca.get(), ca_key.get()},
        {"wrong-name.crt", names.wrong_host, ca.get(), ca_key.get()},
        {"other-ca-gateway.crt", names.gateway_host, other.get(), other_key.get()},
    };
    // The true argument creates the key files with mode 0600; certificates are public and use the
    // default 0644.
    write_file_atomic(dir / "ca.key", pem(ca_key.get()), true);
    write_file_atomic(dir / "other-ca.key", pem(other_key.get()), true);
    write_file_atomic(dir / "server.key", pem(server_key.get()), true);
    write_file_atomic(dir / "ca.crt", pem(ca.get()));
    write_file_atomic(dir / "other-ca.crt", pem(other.get()));
    for (const auto &leaf : leaves) {
        // The host serves as both common name and DNS alternative name; TLS clients normally match
        // the host name against the latter.
        Cert c = make_cert(leaf.host, server_key.get(), leaf.issuer, leaf.issuer_key, leaf.host);
        write_file_atomic(dir / leaf.file, pem(c.get()));
    }
}

}  // namespace world
