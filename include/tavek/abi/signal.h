/* The old sigaction call's record: the handler, the first 32 signals' mask, the flags and the
   restorer, 16 bytes. */
#ifndef TAVEK_ABI_SIGNAL_H
#define TAVEK_ABI_SIGNAL_H
#include <tavek/abi/abi.h>

struct abi_record(old_signal_action, sigaction) {
    void (*sa_handler)(int);
    unsigned long sa_mask;
    unsigned long sa_flags;
    void (*sa_restorer)(void);
};
abi_pin_size(struct abi_record(old_signal_action, sigaction), 16);
abi_pin_offset(struct abi_record(old_signal_action, sigaction), sa_flags, 8);
abi_pin_offset(struct abi_record(old_signal_action, sigaction), sa_restorer, 12);

#endif
