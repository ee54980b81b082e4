// The button driver on the real OS layer: a bouncing press from a host thread reaches
// the callback once, in interrupt context.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "buttons.h"
#include "host_board.h"
#include "host_os.h"
#include "os_layer.h"

namespace {

std::atomic<unsigned> g_calls{0};
std::atomic<bool> g_inInterrupt{false};

void callback() {
    g_inInterrupt = hostos::in_interrupt_context();
    ++g_calls;
}

TEST(ButtonsOnOsLayer, BouncingPressFromAThreadCallsBackOnce) {
    hostboard::reset_buttons();
    g_calls = 0;
    bool finished = hostos::run_firmware([] {
        Button_IF_Init(callback, callback);
        std::thread presser([] { hostboard::press(SW2, 8); });
        hostos::run_released([&] { presser.join(); });
        // Give a pending interrupt its turn; the count must not grow afterwards.
        for (int i = 0; i < 50 && g_calls == 0; ++i) osi_Sleep(2);
        osi_Sleep(20);
        Button_IF_DisableInterrupt(SW2 | SW3);
    });
    ASSERT_TRUE(finished);
    EXPECT_EQ(g_calls.load(), 1u);
    EXPECT_TRUE(g_inInterrupt.load());
    hostos::reset();
}

}  // namespace
