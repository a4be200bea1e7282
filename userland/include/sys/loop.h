/* The loop device's ioctls and their status record. */
#ifndef _SYS_LOOP_H
#define _SYS_LOOP_H

#include <tavek/abi/loop.h>
#endif
