/*
 * Declares the heap, process exit, number parsing, sorting and environment calls. The heap calls
 * belong together: a block from malloc, calloc or realloc goes back through free or realloc.
 */
#ifndef _STDLIB_H
#define _STDLIB_H
#include <_cdefs.h>
#include <stddef.h>

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

__BEGIN_DECLS
void* malloc(size_t size);
void free(void* p);
void* calloc(size_t count, size_t size);
void* realloc(void* p, size_t size);
__noreturn void exit(int status);
__noreturn void abort(void);
int atexit(void (*fn)(void));
int atoi(const char* s);
long atol(const char* s);
/* end receives the place where parsing stopped; end equal to s means no number was found. */
long strtol(const char* s, char** end, int base);
unsigned long strtoul(const char* s, char** end, int base);
long long strtoll(const char* s, char** end, int base);
unsigned long long strtoull(const char* s, char** end, int base);
int abs(int v);
long labs(long v);
char* getenv(const char* name);
void qsort(void* base, size_t count, size_t size, int (*cmp)(const void*, const void*));
extern char** environ;
__END_DECLS

#endif
