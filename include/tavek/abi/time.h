/* The records of the time calls: seconds with micro- or nanoseconds, the time zone, the
   interval timers and the process times of times(). */
#ifndef TAVEK_ABI_TIME_H
#define TAVEK_ABI_TIME_H
#include <tavek/abi/abi.h>

struct timeval {
    long tv_sec;
    long tv_usec;
};
abi_pin_size(struct timeval, 8);

struct timespec {
    long tv_sec;
    long tv_nsec;
};
abi_pin_size(struct timespec, 8);

struct timezone {
    int tz_minuteswest;
    int tz_dsttime;
};
abi_pin_size(struct timezone, 8);

struct itimerval {
    struct timeval it_interval;
    struct timeval it_value;
};
abi_pin_size(struct itimerval, 16);
abi_pin_offset(struct itimerval, it_value, 8);

/* times(): clock ticks of the caller and of its waited-for children. */
struct abi_record(tms_record, tms) {
    long tms_utime;
    long tms_stime;
    long tms_cutime;
    long tms_cstime;
};
abi_pin_size(struct abi_record(tms_record, tms), 16);
abi_pin_offset(struct abi_record(tms_record, tms), tms_cstime, 12);

#endif
