// Vectors of user buffers for readv and writev.
#pragma once
#include <tavek/types.h>

#include <tavek/abi/uio.h>

constexpr unsigned long UIO_MAXIOV = 1024;
// Vectors up to this size are copied onto the kernel stack.
constexpr unsigned long UIO_FASTIOV = 8;
