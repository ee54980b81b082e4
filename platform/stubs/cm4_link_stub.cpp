// Link stub of the cm4 cross build. It is NOT a port of the platform (platform/qemu-m4
// is one): every call does the least that lets the firmware link, so that the size and
// stack reports show our own code and the C library it pulls in. Nothing here runs on a
// board. The network processor's calls come from netproc_absent.cpp beside it.
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "buttons.h"
#include "chip.h"
#include "console.h"
#include "netproc.h"
#include "os_layer.h"
#include "watchdog.h"

extern "C" {

// ---- C library system calls: the heap region of the memory image feeds malloc ----
extern char __heap_start;
extern char __heap_end;

void *_sbrk(ptrdiff_t increment)
{
    static char *brk = &__heap_start;
    if (increment > &__heap_end - brk) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    char *old = brk;
    brk += increment;
    return old;
}

int _write(int, const char *, int len) { return len; }
int _read(int, char *, int) { return 0; }
int _close(int) { return -1; }
int _lseek(int, int, int) { return 0; }
int _isatty(int) { return 1; }
int _fstat(int, struct stat *st)
{
    st->st_mode = S_IFCHR;
    return 0;
}
int _getpid(void) { return 1; }
int _kill(int, int) { return -1; }
void _exit(int)
{
    for (;;) {
    }
}

// ---- OS layer ----
OsiReturnVal_e VStartSimpleLinkSpawnTask(unsigned long) { return OSI_OK; }
OsiReturnVal_e osi_TaskCreate(P_OSI_TASK_ENTRY, const signed char *, unsigned short, void *,
                              unsigned long, OsiTaskHandle *) { return OSI_OK; }
OsiReturnVal_e osi_MsgQCreate(OsiMsgQ_t *, char *, unsigned long, unsigned long) { return OSI_OK; }
OsiReturnVal_e osi_MsgQWrite(OsiMsgQ_t *, void *, OsiTime_t) { return OSI_OK; }
OsiReturnVal_e osi_MsgQRead(OsiMsgQ_t *, void *, OsiTime_t) { return OSI_FAILURE; }
void osi_start(void)
{
    for (;;) {
    }
}
OsiReturnVal_e osi_InterruptRegister(int, P_OSI_INTR_ENTRY, unsigned char) { return OSI_OK; }
void osi_InterruptDeRegister(int) {}
void osi_Sleep(unsigned int) {}
OsiTime_t osi_GetTickCount(void) { return 0; }
void osi_TaskYield(void) {}

// ---- console: formats like the real one so the C library's printf is counted ----
void InitTerm(void) {}
int Report(const char *pcFormat, ...)
{
    char *buf = static_cast<char *>(malloc(256));
    if (buf == nullptr) return -1;
    va_list ap;
    va_start(ap, pcFormat);
    int n = vsnprintf(buf, 256, pcFormat, ap);
    va_end(ap);
    free(buf);
    return n;
}

// ---- buttons: the firmware reads the board's table only when compiling, so no port
// handler of it is needed here ----
void Button_IF_Init(P_INT_HANDLER, P_INT_HANDLER) {}
void Button_IF_EnableInterrupt(unsigned char) {}
void Button_IF_DisableInterrupt(unsigned char) {}
void Button_IF_PressNotTaken(void) {}

// ---- watchdog and retained memory ----
void Watchdog_Start(unsigned long) {}
void Watchdog_Feed(void) {}
void Watchdog_Rest(void) {}
static unsigned char s_retained[64];
void *Board_RetainedMemory(size_t *pLen)
{
    *pLen = sizeof(s_retained);
    return s_retained;
}

// ---- chip library ----
void IntMasterEnable(void) {}
void IntEnable(unsigned long) {}
void IntDisable(unsigned long) {}
void PRCMCC3200MCUInit(void) {}
void PRCMPeripheralClkEnable(unsigned long, unsigned long) {}
unsigned long PRCMPeripheralClockGet(unsigned long) { return 80000000UL; }
void PinTypeGPIO(unsigned long, unsigned long, unsigned char) {}
void PinTypeUART(unsigned long, unsigned long) {}
void GPIODirModeSet(unsigned long, unsigned char, unsigned long) {}
void UARTConfigSetExpClk(unsigned long, unsigned long, unsigned long, unsigned long) {}

// ---- network processor: netproc_absent.cpp, a processor that finds no access point ----

}  // extern "C"
