// The fake network processor's device side (see fake_netproc.h): stored settings, the
// clock (sl_DevSet, sl_DevGet), mDNS, and the UDP socket calls (sl_Socket of type
// SL_SOCK_DGRAM, sl_SetSockOpt and sl_Close on that socket, sl_Bind, sl_SendTo,
// sl_RecvFrom), with a scripted NTP server that answers from the request it was sent.
// Never blocks, never waits.
//
// The test reads and changes the state directly, between calls of the code under test;
// there is no lock. A call that a fault decides (fakenp::fail) records nothing here, but
// for sl_Close: a failed close still frees the UDP socket and is in closed, as on the
// device.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_netproc/fake_netproc.h"

namespace fakenp::device {

// What sl_RecvFrom hands back: the datagram and its sender, or an error status.
struct Datagram {
    std::string bytes;
    uint32_t from_ip = 0;  // host byte order
    uint16_t from_port = 123;
    int16_t status = 0;    // negative: sl_RecvFrom fails with it
};

struct MdnsCall {
    std::string name;  // ServiceNameLen bytes as passed
    int name_len = 0;
    bool name_null = false;
    std::string name_text;  // the name read as a terminated text
    std::string text;  // TextLen bytes as passed
    int text_len = 0;
    unsigned port = 0;
    unsigned long ttl = 0;
    unsigned long options = 0;
};

struct SetCall {
    int id = 0;
    int option = 0;
    int len = 0;
    std::string value;  // len bytes as passed
};

struct State {
    // Settings and clock.
    std::array<uint8_t, 6> mac{};
    std::string device_name = "TOVELIN_TEST";
    std::string domain_name = "tovelin.example.net";
    std::string own_ssid = "tovelintest01";
    int32_t get_status = 0;  // result of sl_NetAppGet, sl_WlanGet
    std::vector<SetCall> net_app_sets, wlan_sets;
    std::vector<MdnsCall> registrations, unregistrations;
    int16_t mdns_status = 0;
    std::vector<SetCall> dev_sets;  // value holds the record's bytes
    int32_t dev_set_status = 0;
    SlDateTime_t clock{};           // what sl_DevGet reads back
    int32_t dev_get_len = -1;       // the length sl_DevGet was offered

    // The UDP socket. sl_Socket gives socket_result; a number another socket has open
    // gives SL_ENSOCK instead.
    int16_t socket_result = 7;
    int16_t set_sock_opt_result = 0;
    int16_t bind_result = 0;
    std::optional<int16_t> send_to_result;  // unset: all bytes
    std::vector<std::string> requests;
    std::vector<SlSockAddr_t> request_destinations;
    std::vector<std::string> options;  // "level/name=bytes" of each sl_SetSockOpt
    std::vector<int16_t> closed;
    int16_t recv_len = -1;  // Len passed to the last sl_RecvFrom
    // The server: builds the reply to the last request; unset: silence (SL_EAGAIN).
    std::function<Datagram(const std::string &request)> server;
};

// Back to these defaults with fakenp::reset.
State &state();

// The console line the version record that sl_DevGet reports gives: processor 2.2.0.1,
// firmware 1.2.3.4, PHY 5.6.7.8.
inline constexpr char kBuildVersionLine[] = "Build Version 2.2.0.1.31.1.2.3.4.5.6.7.8\n\r";

}  // namespace fakenp::device
