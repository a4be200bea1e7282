/* The records of fcntl's lock commands: the lock asked for or found, with 32-bit and 64-bit
   offsets. */
#ifndef TAVEK_ABI_FCNTL_H
#define TAVEK_ABI_FCNTL_H
#include <tavek/abi/abi.h>

struct abi_record(user_flock, flock) {
    short l_type;
    short l_whence;
    long l_start;
    long l_len;
    int l_pid;
};
abi_pin_size(struct abi_record(user_flock, flock), 16);
abi_pin_offset(struct abi_record(user_flock, flock), l_start, 4);
abi_pin_offset(struct abi_record(user_flock, flock), l_pid, 12);

/* The 64-bit offsets fall on 8-byte boundaries. */
struct abi_record(user_flock64, flock64) {
    short l_type;
    short l_whence;
    long long l_start;
    long long l_len;
    int l_pid;
};
abi_pin_size(struct abi_record(user_flock64, flock64), 32);
abi_pin_offset(struct abi_record(user_flock64, flock64), l_start, 8);
abi_pin_offset(struct abi_record(user_flock64, flock64), l_pid, 24);

#endif
