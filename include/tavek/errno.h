// Error numbers. The kernel returns them negated; user space sees them positive in errno.
#pragma once

// One list for C++ (an enumeration) and for assembly (symbols of the same names).
#ifdef __ASSEMBLY__
#define ERRNO(name, value) .equ name, value
#else
#define ERRNO(name, value) name = value,
enum : int {
#endif

    ERRNO(EPERM, 1)
    ERRNO(ENOENT, 2)
    ERRNO(ESRCH, 3)
    ERRNO(EINTR, 4)
    ERRNO(EIO, 5)
    ERRNO(ENXIO, 6)
    ERRNO(E2BIG, 7)
    ERRNO(ENOEXEC, 8)
    ERRNO(EBADF, 9)
    ERRNO(ECHILD, 10)
    ERRNO(EAGAIN, 11)
    ERRNO(ENOMEM, 12)
    ERRNO(EACCES, 13)
    ERRNO(EFAULT, 14)
    ERRNO(ENOTBLK, 15)
    ERRNO(EBUSY, 16)
    ERRNO(EEXIST, 17)
    ERRNO(EXDEV, 18)
    ERRNO(ENODEV, 19)
    ERRNO(ENOTDIR, 20)
    ERRNO(EISDIR, 21)
    ERRNO(EINVAL, 22)
    ERRNO(ENFILE, 23)
    ERRNO(EMFILE, 24)
    ERRNO(ENOTTY, 25)
    ERRNO(ETXTBSY, 26)
    ERRNO(EFBIG, 27)
    ERRNO(ENOSPC, 28)
    ERRNO(ESPIPE, 29)
    ERRNO(EROFS, 30)
    ERRNO(EMLINK, 31)
    ERRNO(EPIPE, 32)
    ERRNO(EDOM, 33)
    ERRNO(ERANGE, 34)
    ERRNO(EDEADLK, 35)
    ERRNO(ENAMETOOLONG, 36)
    ERRNO(ENOLCK, 37)
    ERRNO(ENOSYS, 38)
    ERRNO(ENOTEMPTY, 39)
    ERRNO(ELOOP, 40)
    ERRNO(EWOULDBLOCK, EAGAIN)
    ERRNO(ENOMSG, 42)
    ERRNO(EIDRM, 43)
    ERRNO(EUNATCH, 49)
    ERRNO(ENOSTR, 60)
    ERRNO(ENODATA, 61)
    ERRNO(ETIME, 62)
    ERRNO(ENOSR, 63)
    ERRNO(ENONET, 64)
    ERRNO(ENOPKG, 65)
    ERRNO(EREMOTE, 66)
    ERRNO(ENOLINK, 67)
    ERRNO(EPROTO, 71)
    ERRNO(EBADMSG, 74)
    ERRNO(EOVERFLOW, 75)
    ERRNO(ELIBBAD, 80)
    ERRNO(EILSEQ, 84)
    ERRNO(EUSERS, 87)
    ERRNO(ENOTSOCK, 88)
    ERRNO(EDESTADDRREQ, 89)
    ERRNO(EMSGSIZE, 90)
    ERRNO(EPROTOTYPE, 91)
    ERRNO(ENOPROTOOPT, 92)
    ERRNO(EPROTONOSUPPORT, 93)
    ERRNO(ESOCKTNOSUPPORT, 94)
    ERRNO(EOPNOTSUPP, 95)
    ERRNO(EPFNOSUPPORT, 96)
    ERRNO(EAFNOSUPPORT, 97)
    ERRNO(EADDRINUSE, 98)
    ERRNO(EADDRNOTAVAIL, 99)
    ERRNO(ENETDOWN, 100)
    ERRNO(ENETUNREACH, 101)
    ERRNO(ENETRESET, 102)
    ERRNO(ECONNABORTED, 103)
    ERRNO(ECONNRESET, 104)
    ERRNO(ENOBUFS, 105)
    ERRNO(EISCONN, 106)
    ERRNO(ENOTCONN, 107)
    ERRNO(ESHUTDOWN, 108)
    ERRNO(ETOOMANYREFS, 109)
    ERRNO(ETIMEDOUT, 110)
    ERRNO(ECONNREFUSED, 111)
    ERRNO(EHOSTDOWN, 112)
    ERRNO(EHOSTUNREACH, 113)
    ERRNO(EALREADY, 114)
    ERRNO(EINPROGRESS, 115)
    ERRNO(ESTALE, 116)
    ERRNO(EDQUOT, 122)
    ERRNO(ENOMEDIUM, 123)
    ERRNO(EMEDIUMTYPE, 124)

    // Never seen by user space: signal delivery turns them into a restart or EINTR.
    ERRNO(ERESTART_IF_ALLOWED, 512)
    ERRNO(ERESTARTSYS, ERESTART_IF_ALLOWED)
    ERRNO(ERESTART_ALWAYS, 513)
    ERRNO(ERESTART_NO_HANDLER, 514)
    ERRNO(ENOIOCTLCMD, 515)
#ifndef __ASSEMBLY__
};
#endif
#undef ERRNO

#ifndef __ASSEMBLY__
// Pointer-sized results in -1000..-1 carry an error number instead of an address.
constexpr unsigned long MAX_ERRNO = 1000;
[[nodiscard]] inline bool IS_ERR_VALUE(unsigned long x) { return x >= (unsigned long)-MAX_ERRNO; }
[[nodiscard]] inline bool IS_ERR(const void* p) { return IS_ERR_VALUE((unsigned long)p); }
[[nodiscard]] inline long PTR_ERR(const void* p) { return (long)p; }
template <typename T = void> [[nodiscard]] inline T* ERR_PTR(long error) { return (T*)error; }
#endif
