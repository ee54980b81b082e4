// The console of every board (console_report.cpp: InitTerm and Report of console.h),
// and the little each board supplies: how the bytes of one Report go out on UART0.
#ifndef DOORBELL_CONSOLE_PORT_H
#define DOORBELL_CONSOLE_PORT_H

#include <stddef.h>

// ---- supplied by each board ----
namespace boardport {

// Where a call of the firmware into the console begins.
void console_call_entered();

// Writes n bytes to UART0 whole: the bytes of two calls never mix.
void console_write(const char *p, size_t n);

}  // namespace boardport

#endif
