#ifndef _TIME_H
#define _TIME_H
#include <_cdefs.h>
#include <sys/types.h>
struct timespec {
    time_t tv_sec;
    long tv_nsec;
};
__BEGIN_DECLS
int nanosleep(const struct timespec* req, struct timespec* rem);
time_t time(time_t* t);
__END_DECLS
#endif
