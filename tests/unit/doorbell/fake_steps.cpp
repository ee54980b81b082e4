#include "fake_steps.h"

#include <deque>
#include <utility>
#include <mutex>

#include "app_common.h"
#include "console.h"
#include "gateway_connection.h"
#include "host_os.h"
#include "network_status.h"
#include "os_layer.h"
#include "sms_submit.h"
#include "sntp.h"
#include "station_connect.h"
#include "token_request.h"

namespace fakesteps {
namespace {

std::mutex g_lock;
std::deque<long> g_timeResults;
long g_connect = 0, g_get = 0, g_post = 0, g_join = 0;
std::deque<SmsAnswer> g_smsAnswers;
bool g_peerRefused = false;
bool g_hangPost = false;
std::vector<std::string> g_smsKeys;
std::vector<HTTPCli_Handle> g_handles;
std::vector<uint64_t> g_timeCalls, g_postCalls;
unsigned long g_statusAtJoin = 0;
unsigned g_joinCalls = 0;

std::deque<long> g_connects, g_gets, g_posts;

long gatewayStep(const char *name, HTTPCli_Handle h, const long &result, std::deque<long> *first = nullptr) {
    hostos::preemption_point();
    Report("{%s}\n", name);
    std::lock_guard<std::mutex> g(g_lock);
    g_handles.push_back(h);
    if (first != nullptr && !first->empty()) {
        const long r = first->front();
        first->pop_front();
        return r;
    }
    return result;
}

}  // namespace

void reset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_timeResults.clear();
    g_connect = g_get = g_post = g_join = 0;
    g_handles.clear();
    g_smsAnswers.clear();
    g_connects.clear();
    g_gets.clear();
    g_posts.clear();
    g_peerRefused = false;
    g_hangPost = false;
    g_smsKeys.clear();
    g_timeCalls.clear();
    g_postCalls.clear();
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

void connect_results(std::vector<long> results) {
    std::lock_guard<std::mutex> g(g_lock);
    g_connects.assign(results.begin(), results.end());
}
void get_results(std::vector<long> results) {
    std::lock_guard<std::mutex> g(g_lock);
    g_gets.assign(results.begin(), results.end());
}
void post_results(std::vector<long> results) {
    std::lock_guard<std::mutex> g(g_lock);
    g_posts.assign(results.begin(), results.end());
}
void sms_answers(std::vector<SmsAnswer> answers) {
    std::lock_guard<std::mutex> g(g_lock);
    g_smsAnswers.assign(answers.begin(), answers.end());
}
void hang_next_post() {
    std::lock_guard<std::mutex> g(g_lock);
    g_hangPost = true;
}
void peer_refused(bool refused) {
    std::lock_guard<std::mutex> g(g_lock);
    g_peerRefused = refused;
}
std::vector<std::string> sms_keys() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_smsKeys;
}

std::vector<HTTPCli_Handle> handles() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_handles;
}
std::vector<uint64_t> post_calls_ms() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_postCalls;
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

// The time step's fraction of its last reply, read by each press's key.
_u32 g_ulSntpTransmitFraction = 0;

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
    const long result = gatewayStep("ConnectToHTTPServer", httpClient, g_connect, &g_connects);
    if (result != GET_HOST_IP_FAILED) HTTPCli_construct(httpClient);
    return result;
}
long HTTPGetMethod(HTTPCli_Handle httpClient) { return gatewayStep("HTTPGetMethod", httpClient, g_get, &g_gets); }
SmsAnswer g_smsAnswer;
char g_acSmsKey[17];

long HTTPPostMethod(HTTPCli_Handle httpClient) {
    long result = gatewayStep("HTTPPostMethod", httpClient, g_post, &g_posts);
    bool hang = false;
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_smsKeys.emplace_back(g_acSmsKey);
        hang = std::exchange(g_hangPost, false);
    }
    // Each sleep is a platform call, where a stop of the OS layer ends the task.
    while (hang) osi_Sleep(10);
    std::lock_guard<std::mutex> g(g_lock);
    g_postCalls.push_back(hostos::now_ms());
    SmsAnswer answer{result < 0 ? result : 201, false, 0};
    if (result >= 0 && !g_smsAnswers.empty()) {
        answer = g_smsAnswers.front();
        g_smsAnswers.pop_front();
        if (answer.status < 200 || answer.status > 299) result = answer.status <= 0 ? answer.status : static_cast<long>(INVALID_SERVER_RESPONSE);
    }
    g_smsAnswer = answer;
    return result;
}
bool GatewayPeerRefused(void) {
    std::lock_guard<std::mutex> g(g_lock);
    return g_peerRefused;
}
int cleanUp(HTTPCli_Handle httpClient) {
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
