/* C and C++ callers share these headers. */
#ifndef __CDEFS_H
#define __CDEFS_H
#ifdef __cplusplus
#define __BEGIN_DECLS extern "C" {
#define __END_DECLS }
#else
#define __BEGIN_DECLS
#define __END_DECLS
#endif
#define __printflike(f, a) __attribute__((format(printf, f, a)))
#define __noreturn __attribute__((noreturn))
#endif
