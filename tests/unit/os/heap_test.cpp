// The firmware's 32 KiB arena.
#include <cstdint>
#include <cstring>
#include <vector>

#include "os_fixture.h"

namespace {

class Heap : public OsTest {};

TEST_F(Heap, ExhaustionReturnsNullAndFreeingMakesRoomAgain) {
    std::vector<void *> blocks;
    // Each block takes 1008 bytes, so 32 of them use 32256 of 32768. The 512 left over cannot hold
    // another.
    for (void *p; (p = fw_malloc(1000)) != nullptr;) blocks.push_back(p);
    EXPECT_EQ(blocks.size(), 32u) << "1000 bytes and a header, 32 times into 32768";
    EXPECT_EQ(fw_malloc(1000), nullptr);
    EXPECT_EQ(fw_malloc(hostheap::kArenaSize + 1), nullptr);
    EXPECT_EQ(fw_calloc(SIZE_MAX / 2, 4), nullptr) << "count times size overflows";
    for (void *p : blocks) fw_free(p);
    EXPECT_EQ(hostheap::in_use(), 0u);
    // Freed neighbours merge: the whole arena is one block again.
    EXPECT_EQ(hostheap::largest_free(), hostheap::kArenaSize - 8);
    void *all = fw_malloc(hostheap::largest_free());
    EXPECT_NE(all, nullptr);
    fw_free(all);
}

TEST_F(Heap, ReallocKeepsContentsWhenItMovesAndWhenItFails) {
    char *p = static_cast<char *>(fw_malloc(256));
    ASSERT_NE(p, nullptr);
    // The 256 bytes all differ, so a shifted or partly copied block would show.
    for (int i = 0; i < 256; ++i) p[i] = static_cast<char>(i);
    void *blocker = fw_malloc(16);  // right behind p: growing must move it
    char *q = static_cast<char *>(fw_realloc(p, 4096));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(q[i], static_cast<char>(i));
    // 40000 exceeds the whole arena, so this cannot succeed. On failure the old block still
    // belongs to the caller, which is why q is read again and freed below.
    EXPECT_EQ(fw_realloc(q, 40000), nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(q[i], static_cast<char>(i)) << "a failed realloc touched the block";
    fw_free(q);
    fw_free(blocker);
    EXPECT_EQ(hostheap::in_use(), 0u);
}

TEST_F(Heap, CurrentAndPeakUse) {
    void *a = fw_malloc(100);  // 104 + 8 header
    void *b = fw_malloc(1000);
    // 100 is rounded up to 104, while 1000 is already a multiple of 8. With headers that makes 112
    // and 1008, together the peak of 1120.
    EXPECT_EQ(hostheap::in_use(), 112u + 1008u);
    fw_free(b);
    EXPECT_EQ(hostheap::in_use(), 112u);
    EXPECT_EQ(hostheap::peak(), 1120u);
    // The peak drops to the current use, not to zero, since a is still allocated.
    hostheap::reset_peak();
    EXPECT_EQ(hostheap::peak(), 112u);
    fw_free(a);
}

TEST_F(Heap, ReserveAndRefuseFromShapeTheFaults) {
    // With 300 bytes left, 256 and its header need 264 and fit, while 512 would need 520.
    hostheap::reserve(hostheap::kArenaSize - 300);
    EXPECT_NE(fw_malloc(256), nullptr) << "a Report buffer still fits";
    EXPECT_EQ(fw_malloc(512), nullptr);
    hostheap::reserve(hostheap::kArenaSize);  // more than is free: all of it
    EXPECT_EQ(fw_malloc(1), nullptr);
    hostheap::reserve(0);  // gives the bytes back
    // From here on a request is refused for its size alone, however much is free: 256 passes, 512
    // does not.
    hostheap::refuse_from(512);
    void *first = fw_malloc(256);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fw_realloc(first, 512), nullptr) << "the grown buffer must be refused";
    EXPECT_EQ(fw_malloc(511 + 1), nullptr);
    EXPECT_NE(fw_realloc(first, 300), nullptr) << "room inside the block is not an allocation";
    // Zero switches the limit off, so a request well above 512 succeeds again.
    hostheap::refuse_from(0);
    EXPECT_NE(fw_malloc(4096), nullptr);
}

TEST_F(Heap, ResetForgetsBlocksAndCountsEpochs) {
    unsigned e = hostheap::epoch();
    // Left allocated on purpose: the reset has to drop the block without a matching free.
    ASSERT_NE(fw_malloc(5000), nullptr);
    hostheap::reset();
    EXPECT_EQ(hostheap::in_use(), 0u);
    EXPECT_EQ(hostheap::epoch(), e + 1);
}

}  // namespace
