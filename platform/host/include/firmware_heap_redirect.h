// Put in front of every firmware translation unit of the host build (by the build, with
// -include): the firmware's malloc, calloc, realloc and free then come from the 32 KiB
// arena of the host platform, as they come from the chip's one heap on the device.
// The C library headers are read first so their own declarations stay untouched.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#ifdef __cplusplus
#include <cstdlib>
#include <cstring>
#include <cstdio>
extern "C" {
#endif
void *fw_malloc(size_t size);
void *fw_calloc(size_t count, size_t size);
void *fw_realloc(void *ptr, size_t size);
void fw_free(void *ptr);
#ifdef __cplusplus
}
#endif

#define malloc(n) fw_malloc(n)
#define calloc(n, s) fw_calloc((n), (s))
#define realloc(p, n) fw_realloc((p), (n))
#define free(p) fw_free(p)
