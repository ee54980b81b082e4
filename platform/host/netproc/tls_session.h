// The TLS client of a secure socket: protocol version and suites restricted to what the
// socket options ask for, the server verified against the CA file on the device's file
// system and, when one is given, against the server name. A certificate's validity is
// judged by the device's clock (the one sl_DevSet sets), as the chip's processor judges
// it by its own, not by the host's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "socket_wait.h"

namespace hostnetproc::detail {

struct TlsParams {
    int method = 4;               // the socket option's security method
    uint32_t mask = 0;            // cipher mask; 0 = every suite we map
    std::string ca_file;          // device file name ("/cert/ca.crt"); empty = none set
    std::string server_name;      // empty = no name sent or checked
    std::optional<int64_t> device_seconds;  // the device's clock, civil seconds since 1970; unset: the host's
};

// The sessions kept for resumption: dropped when the processor shuts down, counted for tests.
void forget_tls_sessions();
size_t kept_tls_sessions();

// Option checks; false means the option is refused.
bool tls_method_supported(int method);
bool tls_mask_supported(uint32_t mask);
bool tls_ca_name_acceptable(const std::string &name);

class TlsSession {
public:
    TlsSession();
    ~TlsSession();
    TlsSession(const TlsSession &) = delete;
    TlsSession &operator=(const TlsSession &) = delete;

    // Reads the CA file from the device file system (<fs_root><name>); 0 or SL_ESECBADCAFILE.
    int load_ca(const std::string &fs_root, const std::string &name);
    // Runs the handshake on a connected TCP socket. 0 or an SL_* error; for a refusal of
    // the server (its certificate, its protocol version, no common suite) *reason says
    // why in a few words ("its certificate expired on ...; the device's clock says ...").
    int handshake(int fd, int abort_fd, const Deadline &deadline, const TlsParams &params,
                  std::string *reason = nullptr);
    // Bytes read, 0 when the peer closed, or an SL_* error (SL_EAGAIN on time-out).
    int read(void *buf, size_t len, const Deadline &deadline);
    // len, or an SL_* error.
    int write(const void *buf, size_t len, const Deadline &deadline);
    // Best effort, never blocks for long.
    void close_notify();
    bool aborted() const;
    // Whether the last handshake resumed a session kept from an earlier connection.
    bool resumed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hostnetproc::detail
