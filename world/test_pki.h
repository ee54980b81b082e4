// A fresh test PKI for a world: a CA, server certificates for the gateway and inspector
// names, and the certificates the TLS fault modes serve.
#pragma once

#include <filesystem>
#include <string>

namespace world {

struct PkiNames {
    std::string gateway_host;
    std::string inspector_host;
    std::string wrong_host = "wrong-name.example.net";  // tls-wrong-name: real CA, other name
};

// Files written into dir (PEM):
//   ca.crt ca.key                the world's CA
//   gateway.crt inspector.crt    leaf certificates of that CA for the two names
//   wrong-name.crt               a certificate of that CA for PkiNames::wrong_host
//   other-ca.crt other-ca.key    an unrelated CA
//   other-ca-gateway.crt         a certificate of the unrelated CA for the gateway name
//   server.key                   the private key of every leaf certificate
// Throws std::runtime_error with OpenSSL's reason on failure.
void create_pki(const std::filesystem::path &dir, const PkiNames &names);

}  // namespace world
