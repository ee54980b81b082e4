// Link stub for the cross build. It is NOT a port of the platform: every call does the
// least that lets the firmware link, so that the size and stack reports show our own
// code and the C library it pulls in. Nothing here runs on a board.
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

extern "C" {

// ---- C library system calls: the heap region of the memory image feeds malloc ----
extern char __heap_start;
extern char __heap_end;

// Hands out heap by moving a break pointer through the region between the two linker symbols and
// returns the old break, which is where the new block begins. With 4096 bytes free, a request for
// 256 returns the old break and leaves 3840. An increment of 0 just reports the current break.
void *_sbrk(ptrdiff_t increment)
{
    static char *brk = &__heap_start;
    // Compares with the space left instead of forming brk + increment first, since a large request
    // could take that pointer outside the region. An exact fit passes: with 100 bytes left, 100
    // succeeds and 101 fails.
    if (increment > &__heap_end - brk) {
        errno = ENOMEM;
        // The C library's allocator recognises failure by this value, not by null. The break has
        // not moved, so a smaller request can still succeed afterwards.
        return reinterpret_cast<void *>(-1);
    }
    char *old = brk;
    brk += increment;
    return old;
}

// Claims the whole buffer as written, because stdio would take a shorter count as an incomplete
// write.
int _write(int, const char *, int len) { return len; }
// A count of 0 is end of file, so input functions finish instead of waiting.
int _read(int, char *, int) { return 0; }
int _close(int) { return -1; }
int _lseek(int, int, int) { return 0; }
int _isatty(int) { return 1; }
int _fstat(int, struct stat *st)
{
    // A character device agrees with _isatty() answering 1. The other fields of the caller's
    // struct are left as they were.
    st->st_mode = S_IFCHR;
    return 0;
}
int _getpid(void) { return 1; }
int _kill(int, int) { return -1; }
void _exit(int)
{
    // The C library expects _exit not to return, so the loop has to be endless.
    for (;;) {
    }
}

// ---- OS layer ----
OsiReturnVal_e VStartSimpleLinkSpawnTask(unsigned long) { return OSI_OK; }
// The entry function is not called and the handle is not written, so a caller's handle variable
// keeps its earlier value despite the OSI_OK.
OsiReturnVal_e osi_TaskCreate(P_OSI_TASK_ENTRY, const signed char *, unsigned short, void *,
                              unsigned long, OsiTaskHandle *) { return OSI_OK; }
OsiReturnVal_e osi_MsgQCreate(OsiMsgQ_t *, char *, unsigned long, unsigned long) { return OSI_OK; }
OsiReturnVal_e osi_MsgQWrite(OsiMsgQ_t *, void *, OsiTime_t) { return OSI_OK; }
// osi_MsgQWrite drops its message, so there is nothing to deliver. Success here would tell the
// caller that its buffer had been filled.
OsiReturnVal_e osi_MsgQRead(OsiMsgQ_t *, void *, OsiTime_t) { return OSI_FAILURE; }
void osi_start(void)
{
    for (;;) {
    }
}
OsiReturnVal_e osi_InterruptRegister(int, P_OSI_INTR_ENTRY, unsigned char) { return OSI_OK; }
void osi_InterruptDeRegister(int) {}
void osi_Sleep(unsigned int) {}
void osi_TaskYield(void) {}

// ---- console: formats like the real one so the C library's printf is counted ----
void InitTerm(void) {}
// Formats into a heap buffer and discards the text. The result is vsnprintf's, the length the full
// text would need: a 300-character message returns 300 although only 255 characters and the
// terminator fit.
int Report(const char *pcFormat, ...)
{
    char *buf = static_cast<char *>(malloc(256));
    // Leaves before va_start, so no va_end is owed on this path.
    if (buf == nullptr) return -1;
    va_list ap;
    va_start(ap, pcFormat);
    int n = vsnprintf(buf, 256, pcFormat, ap);
    va_end(ap);
    free(buf);
    return n;
}

// ---- buttons ----
void Button_IF_Init(P_INT_HANDLER, P_INT_HANDLER) {}
void Button_IF_EnableInterrupt(unsigned char) {}
void Button_IF_DisableInterrupt(unsigned char) {}
void GPIOs2IntHandler(void) {}
void GPIOs3IntHandler(void) {}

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

// ---- network processor ----
_i16 sl_Start(const void *, _i8 *, const void *) { return ROLE_STA; }
_i16 sl_Stop(_u16) { return 0; }
// The getters in this group fail because they leave their output buffers unwritten; the error
// keeps a caller from reading them.
_i32 sl_DevGet(_u8, _u8 *, _u8 *, _u8 *) { return SL_ERROR_GENERAL; }
_i32 sl_DevSet(_u8, _u8, _u8, _u8 *) { return SL_ERROR_GENERAL; }
_i16 sl_WlanSetMode(_u8) { return 0; }
_i16 sl_WlanPolicySet(_u8, const _u8, _u8 *, _u8) { return 0; }
_i16 sl_WlanProfileDel(_i16) { return 0; }
// sl_WlanConnect fails as well, so there is no connection to drop.
_i16 sl_WlanDisconnect(void) { return -1; }
_i16 sl_WlanConnect(const _i8 *, const _i16, const _u8 *, const SlSecParams_t *,
                    const SlSecParamsExt_t *) { return SL_ERROR_GENERAL; }
_i16 sl_WlanSet(_u16, _u16, _u16, const _u8 *) { return 0; }
_i16 sl_WlanGet(_u16, _u16 *, _u16 *, _u8 *) { return SL_ERROR_GENERAL; }
_i16 sl_WlanRxFilterSet(const _u8, const _u8 *, _u16) { return 0; }
_i32 sl_NetCfgSet(_u8, _u8, _u8, _u8 *) { return 0; }
_i32 sl_NetCfgGet(_u8, _u8 *, _u8 *, _u8 *) { return SL_ERROR_GENERAL; }
_i32 sl_NetAppSet(_u8, _u8, _u8, const _u8 *) { return 0; }
_i32 sl_NetAppGet(_u8, _u8, _u8 *, _u8 *) { return SL_ERROR_GENERAL; }
_i16 sl_NetAppMDNSRegisterService(const _i8 *, _u8, const _i8 *, _u8, _u16, _u32, _u32) { return 0; }
_i16 sl_NetAppMDNSUnRegisterService(const _i8 *, _u8) { return 0; }
_i16 sl_NetAppDnsGetHostByName(_i8 *, _u16, _u32 *, _u8) { return SL_NET_APP_DNS_NOT_FOUND; }
// No descriptor is ever handed out, which is why the transfer and address calls below answer
// SL_EBADF.
_i16 sl_Socket(_i16, _i16, _i16) { return SL_ENSOCK; }
_i16 sl_Close(_i16) { return 0; }
_i16 sl_SetSockOpt(_i16, _i16, _i16, const void *, SlSocklen_t) { return SL_EBADF; }
_i16 sl_Bind(_i16, const SlSockAddr_t *, _i16) { return SL_EBADF; }
_i16 sl_Connect(_i16, const SlSockAddr_t *, _i16) { return SL_EBADF; }
_i16 sl_Send(_i16, const void *, _i16, _i16) { return SL_EBADF; }
_i16 sl_Recv(_i16, void *, _i16, _i16) { return SL_EBADF; }
_i16 sl_SendTo(_i16, const void *, _i16, _i16, const SlSockAddr_t *, SlSocklen_t) { return SL_EBADF; }
_i16 sl_RecvFrom(_i16, void *, _i16, _i16, SlSockAddr_t *, SlSocklen_t *) { return SL_EBADF; }
// The operand is promoted to int, so the left shift keeps bits above the low 16 and the cast
// removes them: 0x1234 gives 0x123400 | 0x12 = 0x123412, cut to 0x3412.
_u16 sl_Htons(_u16 val) { return static_cast<_u16>((val << 8) | (val >> 8)); }
// Reverses all four bytes: 0x0A000001 becomes 0x0100000A. Applying it twice restores the value.
_u32 sl_Htonl(_u32 val) { return __builtin_bswap32(val); }

}  // extern "C"
