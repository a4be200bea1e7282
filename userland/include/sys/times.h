/*
 * Declares times, which fills a caller's record with processor times.
 */
#ifndef _SYS_TIMES_H
#define _SYS_TIMES_H
#include <_cdefs.h>
#include <sys/types.h>

#include <tavek/abi/time.h>
__BEGIN_DECLS
clock_t times(struct tms* t);
__END_DECLS
#endif
