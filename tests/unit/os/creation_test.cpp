// Creating tasks, queues, interrupts and the spawn task: heap charges and failures.
#include <functional>

#include "os_fixture.h"

namespace {

void idle(void *) {}
void handler() {}

// One way for a creation to fail. expected is the status that create must return; create gets the
// place for the new handle as a void **, so that tasks and queues fit one signature.
struct FailureCase {
    const char *name;
    const char *faultOp;  // null: the heap is exhausted instead
    long faultStatus;
    long expected;
    std::function<long(void **handle)> create;
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }  // the case's name, not its bytes

class Creation : public OsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Creation, FailsWithItsStatusAndKeepsNothing) {
    const FailureCase &c = GetParam();
    if (c.faultOp != nullptr) {
        hostfaults::add(c.faultOp, c.faultStatus);
    } else {
        // Takes the largest free block; the failing one-byte allocation then proves that nothing
        // usable is left.
        hostheap::reserve(hostheap::largest_free());
        ASSERT_EQ(fw_malloc(1), nullptr);
    }
    // Measured after the reservation, so the comparison below sees only what the creation itself
    // kept.
    size_t before = hostheap::in_use();
    // A non-null address that no creation would hand out, so even a null stored on failure is
    // noticed.
    void *sentinel = &before;
    void *handle = sentinel;
    EXPECT_EQ(c.create(&handle), c.expected);
    EXPECT_EQ(handle, sentinel) << "a handle was stored for a failed creation";
    EXPECT_EQ(hostheap::in_use(), before) << "a failed creation kept heap";
    // No case leaves a spawn task behind, so posting must be refused. After a failed spawn start
    // this shows that no half-made task takes work.
    EXPECT_FALSE(hostos::post_to_spawn([] {}));
}

long createTask(void **h) {
    return osi_TaskCreate(idle, task_name("t"), 2048, nullptr, 3, reinterpret_cast<OsiTaskHandle *>(h));
}
long createQueue(void **h) { return osi_MsgQCreate(h, queue_name("PBQueue"), 8, 1); }
// Has no handle to give, like registerInterrupt, so the sentinel check holds trivially for these
// two.
long createSpawn(void **) { return VStartSimpleLinkSpawnTask(9); }
long registerInterrupt(void **) { return osi_InterruptRegister(18, handler, 0x20); }

// Each of the four calls fails once by an injected fault and once for lack of heap, and must
// report the same status both ways. The names become part of the test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, Creation,
    ::testing::Values(FailureCase{"task_fault", "osi_TaskCreate", -1, OSI_FAILURE, createTask},
                      FailureCase{"task_heap", nullptr, 0, OSI_FAILURE, createTask},
                      FailureCase{"queue_fault", "osi_MsgQCreate", -2, OSI_OPERATION_FAILED, createQueue},
                      FailureCase{"queue_heap", nullptr, 0, OSI_OPERATION_FAILED, createQueue},
                      FailureCase{"spawn_fault", "VStartSimpleLinkSpawnTask", -1, OSI_FAILURE, createSpawn},
                      FailureCase{"spawn_heap", nullptr, 0, OSI_FAILURE, createSpawn},
                      FailureCase{"interrupt_fault", "osi_InterruptRegister", -2, OSI_OPERATION_FAILED,
                                  registerInterrupt},
                      FailureCase{"interrupt_heap", nullptr, 0, OSI_OPERATION_FAILED, registerInterrupt}),
    [](const auto &p) { return std::string(p.param.name); });

class TaskEnd : public OsTest {};

// The start-up layout's cost, as on the chip: three 2048-byte stacks plus objects.
TEST_F(TaskEnd, StartupObjectsComeFromTheHeapAndGoBack) {
    OsiMsgQ_t q = nullptr;
    OsiTaskHandle handler = nullptr;
    ASSERT_EQ(VStartSimpleLinkSpawnTask(9), OSI_OK);
    ASSERT_EQ(osi_MsgQCreate(&q, queue_name("PBQueue"), 8, 1), OSI_OK);
    ASSERT_EQ(osi_TaskCreate(idle, task_name("PushButtonHandler"), 2048, nullptr, 3, &handler), OSI_OK);
    ASSERT_EQ(osi_TaskCreate(idle, task_name("SmsDoorBell"), 2048, nullptr, 2, nullptr), OSI_OK);
    EXPECT_NE(q, nullptr);
    hostos::TaskStats st;
    ASSERT_TRUE(hostos::task_stats(handler, &st));
    EXPECT_EQ(st.name, "PushButtonHandler");
    EXPECT_EQ(st.priority, 3u);
    // Three stacks are 6144 bytes and the queue's one message is 8, so at least 6152. The upper
    // bound, 7168, leaves less than 1024 bytes for the message and the bookkeeping together.
    EXPECT_GE(hostheap::in_use(), 3u * 2048 + 8);
    EXPECT_LT(hostheap::in_use(), 3u * 2048 + 1024);
    hostos::reset();
    EXPECT_EQ(hostheap::in_use(), 0u);
}

TEST_F(TaskEnd, ReturningEntryEndsTheTaskAndFreesItsStack) {
    static int ran;
    // A static is initialized once per process, so a repeated run needs it cleared here.
    ran = 0;
    size_t withTask = 0, afterEnd = 0, start = 0;
    OsiTaskHandle h = nullptr;
    hostos::TaskStats st;
    ASSERT_TRUE(hostos::run_firmware([&] {
        // The baseline is taken inside the firmware run, so the differences cover the new task
        // alone.
        start = hostheap::in_use();
        ASSERT_EQ(osi_TaskCreate([](void *arg) { *static_cast<int *>(arg) = 1; }, task_name("once"), 2048, &ran, 4,
                                 &h),
                  OSI_OK);
        withTask = hostheap::in_use();
        hostos::preemption_point();  // "once" runs and returns
        afterEnd = hostheap::in_use();
        // The handle still answers after the task has ended and its heap is back.
        ASSERT_TRUE(hostos::task_stats(h, &st));
    }));
    EXPECT_EQ(ran, 1);
    EXPECT_GE(withTask - start, 2048u);
    EXPECT_EQ(afterEnd, start);
    EXPECT_TRUE(st.ended);
}

TEST_F(TaskEnd, InvalidArgumentsAreRefused) {
    EXPECT_EQ(osi_TaskCreate(nullptr, task_name("x"), 2048, nullptr, 3, nullptr), OSI_INVALID_PARAMS);
    // Priorities count from 0, so OSI_PRIORITY_COUNT is the first one out of range.
    EXPECT_EQ(osi_TaskCreate(idle, task_name("x"), 2048, nullptr, OSI_PRIORITY_COUNT, nullptr), OSI_INVALID_PARAMS);
    EXPECT_EQ(osi_InterruptRegister(3, nullptr, 0x20), OSI_INVALID_PARAMS);
    EXPECT_EQ(hostheap::in_use(), 0u);
}

}  // namespace
