// Device time on the QEMU board: the kernel's 1-ms tick since it started.
#include "os_layer.h"
#include "qemu_port.h"

extern "C" OsiTime_t osi_GetTickCount(void) { return static_cast<OsiTime_t>(qport_ticks()); }
