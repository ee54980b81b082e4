/*
 * Defines the destination address word, which is zero at start-up.
 */
#include "app_common.h"

unsigned long g_ulDestinationIP = 0;
