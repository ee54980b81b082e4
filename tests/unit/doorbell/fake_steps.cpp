/*
 * Replaces the join, time and gateway steps with functions that print their name, record details
 * of the call and return a scripted result. A test calls reset(), sets the results it needs, runs
 * the firmware and then reads the records back as copies. The scripts and records are globals
 * under one lock, since the steps run in firmware tasks while a test may use them from its own
 * thread. The gateway steps share one helper; the time step and the join keep records of their
 * own.
 */
#include "fake_steps.h"

#include <deque>
#include <mutex>

#include "app_common.h"
#include "console.h"
#include "gateway_connection.h"
#include "host_os.h"
#include "network_status.h"
#include "sms_submit.h"
#include "sntp.h"
#include "station_connect.h"
#include "token_request.h"

namespace fakesteps {
namespace {

std::mutex g_lock;
std::deque<long> g_timeResults;
long g_connect = 0, g_get = 0, g_post = 0, g_join = 0;
std::vector<HTTPCli_Handle> g_handles;
std::vector<uint64_t> g_timeCalls;
unsigned long g_statusAtJoin = 0;
unsigned g_joinCalls = 0;

// result is a reference, so the scripted value is read at the return, under the lock, and not when
// the caller passes it. Printing is done before the lock is taken.
long gatewayStep(const char *name, HTTPCli_Handle h, const long &result) {
    hostos::preemption_point();
    Report("{%s}\n", name);
    std::lock_guard<std::mutex> g(g_lock);
    g_handles.push_back(h);
    return result;
}

}  // namespace

void reset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_timeResults.clear();
    g_connect = g_get = g_post = g_join = 0;
    g_handles.clear();
    g_timeCalls.clear();
    g_statusAtJoin = 0;
    g_joinCalls = 0;
}

void time_results(std::vector<long> results) {
    std::lock_guard<std::mutex> g(g_lock);
    g_timeResults.assign(results.begin(), results.end());
}
void connect_result(long result) {
    std::lock_guard<std::mutex> g(g_lock);
    g_connect = result;
}
void get_result(long result) {
    std::lock_guard<std::mutex> g(g_lock);
    g_get = result;
}
void post_result(long result) {
    std::lock_guard<std::mutex> g(g_lock);
    g_post = result;
}
void join_result(long result) {
    std::lock_guard<std::mutex> g(g_lock);
    g_join = result;
}

std::vector<HTTPCli_Handle> handles() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_handles;
}
std::vector<uint64_t> time_calls_ms() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_timeCalls;
}
unsigned long status_at_join() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_statusAtJoin;
}
unsigned join_calls() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_joinCalls;
}

}  // namespace fakesteps

using namespace fakesteps;

long GetCurrentTime(void) {
    hostos::preemption_point();
    Report("{GetCurrentTime}\n");
    std::lock_guard<std::mutex> g(g_lock);
    g_timeCalls.push_back(hostos::now_ms());
    // An empty list means success; otherwise each call uses up one entry, so {-1, 0} fails once
    // and then succeeds.
    if (g_timeResults.empty()) return 0;
    long r = g_timeResults.front();
    g_timeResults.pop_front();
    return r;
}

long ConnectToHTTPServer(HTTPCli_Handle httpClient) {
    // As the real step: the object is constructed (without a socket) unless the lookup failed.
    const long result = gatewayStep("ConnectToHTTPServer", httpClient, g_connect);
    if (result != GET_HOST_IP_FAILED) HTTPCli_construct(httpClient);
    return result;
}
long HTTPGetMethod(HTTPCli_Handle httpClient) { return gatewayStep("HTTPGetMethod", httpClient, g_get); }
long HTTPPostMethod(HTTPCli_Handle httpClient) { return gatewayStep("HTTPPostMethod", httpClient, g_post); }
int cleanUp(HTTPCli_Handle httpClient) {
    // The call is printed and its handle recorded; the result passed in is dropped, and 0 is
    // returned.
    gatewayStep("cleanUp", httpClient, g_post);
    return 0;
}

long ConnectToAP(void) {
    hostos::preemption_point();
    Report("{ConnectToAP}\n");
    std::lock_guard<std::mutex> g(g_lock);
    ++g_joinCalls;
    g_statusAtJoin = g_ulStatus;
    return g_join;
}
