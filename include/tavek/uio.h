// Vectors of user buffers for readv and writev.
#pragma once
#include <tavek/types.h>

// User memory, 8 bytes: the base address and the length, taken as signed when tested.
struct iovec {
    void* iov_base;
    size_t iov_len;
};
static_assert(sizeof(iovec) == 8);

constexpr unsigned long UIO_MAXIOV = 1024;
// Vectors up to this size are copied onto the kernel stack.
constexpr unsigned long UIO_FASTIOV = 8;
