// A firmware-style endless loop, compiled without exceptions like the firmware.
#include "os_layer.h"

extern "C" void firmware_sleep_loop(unsigned *rounds) {
    for (;;) {
        ++*rounds;
        osi_Sleep(1);
    }
}

extern "C" void firmware_poll_loop(unsigned *rounds, unsigned *flag) {
    while (*flag == 0) {
        ++*rounds;
        osi_TaskYield();
    }
}

// The shape of the firmware's main: start the scheduler, spin should it ever return.
extern "C" void firmware_boot_main(void) {
    osi_start();
    for (;;) {
    }
}
