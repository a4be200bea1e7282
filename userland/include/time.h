/*
 * Declares nanosleep and time, for sleeping and reading the clock.
 */
#ifndef _TIME_H
#define _TIME_H
#include <_cdefs.h>
#include <sys/types.h>
#include <tavek/abi/time.h>
__BEGIN_DECLS
int nanosleep(const struct timespec* req, struct timespec* rem);
time_t time(time_t* t);
__END_DECLS
#endif
