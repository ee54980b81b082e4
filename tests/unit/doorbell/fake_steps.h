// Stand-ins for the steps the door bell calls (the join, the time step and the gateway
// steps), so a run's sequence can be scripted and watched. The test links none of the
// real ones (CMakeLists.txt names what it leaves out), so these are the only definitions.
//
// Each step prints "{Name}\n" when called, so the console shows where the steps fall
// between the door bell's own lines, and returns its scripted result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http_client.h"
#include "sms_submit.h"

namespace fakesteps {

// Defaults: every step succeeds.
void reset();

// Results of the successive time steps; once used up, 0.
void time_results(std::vector<long> results);
void connect_result(long result);  // ConnectToHTTPServer
void get_result(long result);      // HTTPGetMethod
void post_result(long result);     // HTTPPostMethod
// The SMS answers of the successive SMS steps (g_smsAnswer as each leaves it); once used
// up, a 201. A scripted answer that is no 2xx makes the step fail as the real one does.
void sms_answers(std::vector<SmsAnswer> answers);
void peer_refused(bool refused);   // GatewayPeerRefused
// The next SMS step never returns (until the OS layer stops its task), as a call that
// hangs in the network processor.
void hang_next_post();
// g_acSmsKey as each SMS step found it.
std::vector<std::string> sms_keys();
void join_result(long result);     // ConnectToAP
// Results of the first calls of a gateway step, one per call; after them the step's
// result above.
void connect_results(std::vector<long> results);
void get_results(std::vector<long> results);
void post_results(std::vector<long> results);

// The client object handed to each gateway step, in call order.
std::vector<HTTPCli_Handle> handles();
// hostos::now_ms() at each time step.
std::vector<uint64_t> time_calls_ms();
// hostos::now_ms() at each SMS step.
std::vector<uint64_t> post_calls_ms();
// g_ulStatus as ConnectToAP found it.
unsigned long status_at_join();
unsigned join_calls();

}  // namespace fakesteps
