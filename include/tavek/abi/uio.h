/* One user buffer of a vectored read or write: 8 bytes, the base address and the length. */
#ifndef TAVEK_ABI_UIO_H
#define TAVEK_ABI_UIO_H
#include <tavek/abi/abi.h>

struct iovec {
    void* iov_base;
    __SIZE_TYPE__ iov_len;
};
abi_pin_size(struct iovec, 8);
abi_pin_offset(struct iovec, iov_len, 4);

#endif
