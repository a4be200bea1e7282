/* The sysctl call's one argument: the record that names a value and says where to read and
   write it. */
#ifndef TAVEK_ABI_SYSCTL_H
#define TAVEK_ABI_SYSCTL_H
#include <tavek/abi/abi.h>

struct sysctl_arguments {
    int* name;
    int nlen;
    void* oldval;
    __SIZE_TYPE__* oldlenp;
    void* newval;
    __SIZE_TYPE__ newlen;
    unsigned long reserved[4];
};
abi_pin_size(struct sysctl_arguments, 40);
abi_pin_offset(struct sysctl_arguments, oldlenp, 12);
abi_pin_offset(struct sysctl_arguments, newlen, 20);

#endif
