// Link-time stand-ins for the steps the door bell calls (the join, the time step and
// the gateway steps), so a run's sequence can be scripted and watched.
//
// Each step prints "{Name}\n" when called, so the console shows where the steps fall
// between the door bell's own lines, and returns its scripted result.
#pragma once

#include <cstdint>
#include <vector>

#include "http_client.h"

namespace fakesteps {

// Defaults: every step succeeds.
void reset();

// Results of the successive time steps; once used up, 0.
void time_results(std::vector<long> results);
void connect_result(long result);  // ConnectToHTTPServer
void get_result(long result);      // HTTPGetMethod
void post_result(long result);     // HTTPPostMethod
void join_result(long result);     // ConnectToAP

// The client object handed to each gateway step, in call order.
std::vector<HTTPCli_Handle> handles();
// hostos::now_ms() at each time step.
std::vector<uint64_t> time_calls_ms();
// g_ulStatus as ConnectToAP found it.
unsigned long status_at_join();
unsigned join_calls();

}  // namespace fakesteps
