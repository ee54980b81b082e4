// The case layer's own part, the same on every target: the record, the checks, the
// registry and the helpers on the OS layer.
#include "os_case.h"

#include <stdio.h>
#include <string.h>

namespace oscase {

// Keeps the event record, the failure count and the case table that the OS cases share. Static
// Registration objects fill the table; runCase then clears the record, runs one body and judges it
// by the failure count. Within a body, tasks and handlers append events that the director compares
// as one string, and signalDone and waitDone meet over g_done. makeQueues has to succeed before a
// body uses either queue.
OsiMsgQ_t g_queue = nullptr;
OsiMsgQ_t g_done = nullptr;

namespace {

constexpr unsigned kMaxCases = 32;

char g_log[160];
int g_failures = 0;
const Case *g_running = nullptr;
Case g_cases[kMaxCases];
unsigned g_caseCount = 0;

const char *runningTitle() { return g_running != nullptr ? g_running->title : "(no case)"; }

void fail(const char *format, const char *a, const char *b, const char *c) {
    ++g_failures;
    char line[400];
    snprintf(line, sizeof line, format, a, b, c);
    portFail(line);
}

}  // namespace

void note(const char *what) {
    size_t n = strlen(g_log);
    // The space goes in only after an earlier event, so w1 then w2 gives "w1 w2"; text past 159
    // characters is cut.
    snprintf(g_log + n, sizeof g_log - n, "%s%s", n != 0 ? " " : "", what);
}

void clearLog() { g_log[0] = '\0'; }

bool expect(bool ok, const char *why) {
    if (!ok) fail("FAIL %s: %s (log: %s)\n", runningTitle(), why, g_log);
    return ok;
}

bool expectLog(const char *want) {
    const bool same = strcmp(g_log, want) == 0;
    if (!same) fail("FAIL %s: order '%s', expected '%s'\n", runningTitle(), g_log, want);
    return same;
}

void say(const char *format, unsigned a, unsigned long b) {
    char line[160];
    snprintf(line, sizeof line, format, a, b);
    portSay(line);
}

OsiTaskHandle spawnTask(P_OSI_TASK_ENTRY entry, const char *name, unsigned long priority, void *arg,
                        unsigned short stack) {
    OsiTaskHandle h = nullptr;
    if (osi_TaskCreate(entry, reinterpret_cast<const signed char *>(name), stack, arg, priority, &h) != OSI_OK) {
        fail("FAIL could not create task %s%s%s\n", name, "", "");
    }
    settle();
    return h;
}

void signalDone() {
    // g_done holds four signals, so a fifth unread one blocks its sender.
    int one = 1;
    (void)osi_MsgQWrite(&g_done, &one, OSI_WAIT_FOREVER);
}

bool waitDone(int n) {
    int got = 0;
    for (int i = 0; i < n; ++i) {
        // The time-out applies to each read, so waitDone(2) can wait up to 4000 in total.
        if (osi_MsgQRead(&g_done, &got, 2000) != OSI_OK) return false;
    }
    return true;
}

bool makeQueues() {
    char qname[] = "q";
    char dname[] = "done";
    return osi_MsgQCreate(&g_queue, qname, sizeof(int), 1) == OSI_OK &&
           osi_MsgQCreate(&g_done, dname, sizeof(int), 4) == OSI_OK;
}

Registration::Registration(const char *name, const char *title, void (*body)()) {
    // The count is constant-initialised, so it is already zero when constructors in other source
    // files run.
    if (g_caseCount < kMaxCases) g_cases[g_caseCount++] = Case{name, title, body};
}

unsigned caseCount() { return g_caseCount; }

const Case &caseAt(unsigned n) { return g_cases[n]; }

bool runCase(const Case &c) {
    // The count runs on across cases, so only a rise during this body fails it.
    const int before = g_failures;
    g_running = &c;
    clearLog();
    c.body();
    g_running = nullptr;
    if (g_failures != before) return false;
    char line[200];
    snprintf(line, sizeof line, "ok %s\n", c.title);
    portSay(line);
    return true;
}

int failures() { return g_failures; }

}  // namespace oscase
