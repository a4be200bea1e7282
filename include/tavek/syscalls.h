// Every system-call service, declared once with its own type from the one list. Each kernel
// file sees these declarations (the build includes this header first), so a definition whose
// type differs from its list line fails to compile.
#pragma once
#include <tavek/types.h>

struct exception_frame;
struct cap_data;
struct cap_header;
struct iovec;
struct kernel_symbol_record;
struct loaded_module;
struct old_stat;
struct new_stat;
struct stat64_record;
struct itimerval;
struct pollfd;
struct rlimit;
struct statfs;
struct sysinfo;
struct timespec;
struct timeval;
struct timex;
struct timezone;
struct utsname;

// A service that takes the six argument words and the exception frame as they come.
using word_service = long(long, long, long, long, long, long, exception_frame*);

// A word service whose signature says what its argument words carry: the signature is checked
// as the table checks a typed service's, and the routine keeps the word form because it needs
// the frame or reads its words itself.
template <typename Signature> struct word_signature;
template <typename... P> struct word_signature<long(P...)> {
    static_assert(sizeof...(P) <= 6, "a service takes at most the six argument words");
    static_assert(((__is_integral(P) || __is_enum(P) || __is_pointer(P)) && ...) &&
                      ((sizeof(P) <= sizeof(long)) && ...),
                  "a service parameter must fit an argument word");
    using type = word_service;
};
template <typename Signature> using word_service_of = typename word_signature<Signature>::type;

template <typename T> using syscall_declared = T;

extern "C" {
word_service sys_ni_syscall;
#define SYSCALL(slot, name, routine, type) syscall_declared<type> routine;
#define NOT_YET(slot, name)
#include <asm/syscall_list.h>
}
