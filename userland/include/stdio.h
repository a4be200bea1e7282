/* Formatted output straight to descriptors; nothing is buffered between calls. */
#ifndef _STDIO_H
#define _STDIO_H
#include <_cdefs.h>
#include <stddef.h>
#include <stdarg.h>

/* Negative, so it differs from each byte value 0 to 255. */
#define EOF (-1)

/* A stream is only a descriptor number, so there is no buffer to flush. */
typedef struct FILE {
    int fd;
} FILE;

__BEGIN_DECLS
extern FILE* stdin;
extern FILE* stdout;
extern FILE* stderr;

int printf(const char* fmt, ...) __printflike(1, 2);
int vprintf(const char* fmt, va_list ap);
/* The pair gives the positions of the format and of the first variable argument, here 2 and 3, so
   the compiler can check calls. */
int fprintf(FILE* f, const char* fmt, ...) __printflike(2, 3);
int vfprintf(FILE* f, const char* fmt, va_list ap);
int dprintf(int fd, const char* fmt, ...) __printflike(2, 3);
int vdprintf(int fd, const char* fmt, va_list ap);
int sprintf(char* buf, const char* fmt, ...) __printflike(2, 3);
int snprintf(char* buf, size_t size, const char* fmt, ...) __printflike(3, 4);
/* size counts the terminating null too. */
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int vsprintf(char* buf, const char* fmt, va_list ap);
int puts(const char* s);
int fputs(const char* s, FILE* f);
int putchar(int c);
int fputc(int c, FILE* f);
void perror(const char* s);
__END_DECLS

#endif
