// Provisional OS layer: every entry links and behaves sensibly from a plain thread.
// The one-CPU scheduler replaces this file.
#include "os_layer.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host_faults.h"
#include "host_heap.h"
#include "host_os.h"

namespace {

// Serves the firmware's OS calls on ordinary host threads, with no scheduling of its own. Messages
// travel through a Queue that has its own mutex and condition variable, so waiting on one queue
// does not hold up another. The interrupt table and spawn state share g_lock instead. Creation and
// registration calls ask the fault table first, so a test can make them fail.
// VStartSimpleLinkSpawnTask() must succeed before post_to_spawn() accepts work, and reset()
// withdraws that again.
struct Queue {
    std::mutex m;
    std::condition_variable cv;
    unsigned long size = 0, depth = 0;
    std::deque<std::vector<unsigned char>> items;
};

std::mutex g_lock;
std::map<int, P_OSI_INTR_ENTRY> g_irq;
std::deque<std::function<void()>> g_spawnWork;
bool g_spawn = false;
// Zero point for now_ms(); the steady clock keeps the count from going back when the host's time
// is set.
const auto g_start = std::chrono::steady_clock::now();

}  // namespace

namespace hostos {
void preemption_point() {}
void run_released(const std::function<void()> &work) { work(); }
bool in_firmware_context() { return false; }
bool in_interrupt_context() { return false; }
bool post_to_spawn(std::function<void()> work) {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_spawn) return false;
    g_spawnWork.push_back(std::move(work));
    return true;
}
void raise_interrupt(int n) {
    P_OSI_INTR_ENTRY h = nullptr;
    {
        // The handler is copied out and called after the lock is gone, because it may itself
        // register an interrupt or post work, which takes g_lock again.
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_irq.find(n);
        if (it != g_irq.end()) h = it->second;
    }
    if (h) h();
}
void enable_interrupt(int, bool) {}
uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - g_start)
                                     .count());
}
std::string current_task_name() { return ""; }
void shutdown() {}
void wait_stopped() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
// The body runs on the caller's thread and the call returns when it does; priority and time-out
// have no effect.
bool run_firmware(const std::function<void()> &body, unsigned, unsigned) {
    body();
    return true;
}
void reset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_irq.clear();
    g_spawnWork.clear();
    g_spawn = false;
}
}  // namespace hostos

extern "C" {

OsiReturnVal_e VStartSimpleLinkSpawnTask(unsigned long) {
    long st = 0;
    if (hostfaults::hit("VStartSimpleLinkSpawnTask", &st)) return static_cast<OsiReturnVal_e>(st);
    std::lock_guard<std::mutex> g(g_lock);
    g_spawn = true;
    return OSI_OK;
}

OsiReturnVal_e osi_TaskCreate(P_OSI_TASK_ENTRY pEntry, const signed char *, unsigned short usStackDepth,
                              void *, unsigned long, OsiTaskHandle *pTaskHandle) {
    long st = 0;
    // A null entry is refused before hit(), so it does not advance the fault table's call number.
    if (pEntry == nullptr || hostfaults::hit("osi_TaskCreate", &st)) return OSI_FAILURE;
    void *stack = fw_malloc(usStackDepth);
    if (stack == nullptr) return OSI_FAILURE;
    if (pTaskHandle) *pTaskHandle = stack;
    return OSI_OK;
}

OsiReturnVal_e osi_MsgQCreate(OsiMsgQ_t *pMsgQ, char *, unsigned long MsgSize, unsigned long MaxMsgs) {
    long st = 0;
    if (pMsgQ == nullptr || hostfaults::hit("osi_MsgQCreate", &st)) return OSI_OPERATION_FAILED;
    // Probes whether the firmware heap has room now, then gives the block back: four messages of
    // 16 bytes ask for 16 * 4 + 64 = 128 bytes. The messages themselves live in host memory.
    void *charge = fw_malloc(MsgSize * MaxMsgs + 64);
    if (charge == nullptr) return OSI_OPERATION_FAILED;
    fw_free(charge);
    auto *q = new Queue;
    q->size = MsgSize;
    q->depth = MaxMsgs;
    *pMsgQ = q;
    return OSI_OK;
}

OsiReturnVal_e osi_MsgQWrite(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t Timeout) {
    if (pMsgQ == nullptr || *pMsgQ == nullptr || pMsg == nullptr) return OSI_INVALID_PARAMS;
    auto *q = static_cast<Queue *>(*pMsgQ);
    std::unique_lock<std::mutex> l(q->m);
    auto ready = [q] { return q->items.size() < q->depth; };
    if (!ready()) {
        // A full queue with no time-out fails at once with a different code from a wait that ran
        // out.
        if (Timeout == 0) return OSI_OPERATION_FAILED;
        if (Timeout == OSI_WAIT_FOREVER) q->cv.wait(l, ready);
        else if (!q->cv.wait_for(l, std::chrono::milliseconds(Timeout), ready)) return OSI_TIMEOUT;
    }
    auto *b = static_cast<unsigned char *>(pMsg);
    // Copies size bytes, so the sender may reuse its buffer after the call.
    q->items.emplace_back(b, b + q->size);
    // Readers and writers wait on the same condition, so waking just one could pick a thread that
    // still cannot proceed.
    q->cv.notify_all();
    return OSI_OK;
}

OsiReturnVal_e osi_MsgQRead(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t Timeout) {
    if (pMsgQ == nullptr || *pMsgQ == nullptr || pMsg == nullptr) return OSI_INVALID_PARAMS;
    auto *q = static_cast<Queue *>(*pMsgQ);
    std::unique_lock<std::mutex> l(q->m);
    auto ready = [q] { return !q->items.empty(); };
    // The forever value is a marker, not a duration, so it needs its own wait. With a zero
    // time-out wait_for still tests the queue, so a waiting message is read and an empty queue
    // gives OSI_TIMEOUT.
    if (Timeout == OSI_WAIT_FOREVER) q->cv.wait(l, ready);
    else if (!q->cv.wait_for(l, std::chrono::milliseconds(Timeout), ready)) return OSI_TIMEOUT;
    // The caller's buffer must hold the full message size given at creation.
    std::memcpy(pMsg, q->items.front().data(), q->size);
    q->items.pop_front();
    q->cv.notify_all();
    return OSI_OK;
}

void osi_start(void) { hostos::wait_stopped(); }

OsiReturnVal_e osi_InterruptRegister(int iIntrNum, P_OSI_INTR_ENTRY pEntry, unsigned char) {
    long st = 0;
    if (hostfaults::hit("osi_InterruptRegister", &st)) return static_cast<OsiReturnVal_e>(st);
    std::lock_guard<std::mutex> g(g_lock);
    g_irq[iIntrNum] = pEntry;
    return OSI_OK;
}

void osi_InterruptDeRegister(int iIntrNum) {
    std::lock_guard<std::mutex> g(g_lock);
    g_irq.erase(iIntrNum);
}

void osi_Sleep(unsigned int MilliSecs) { std::this_thread::sleep_for(std::chrono::milliseconds(MilliSecs)); }

// A real sleep rather than a bare yield, so a polling loop does not spin a host core.
void osi_TaskYield(void) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

}  // extern "C"
