/*
 * Declares the memory and string routines. The mem calls work on counted bytes, while the str
 * calls stop at a terminating null.
 */
#ifndef _STRING_H
#define _STRING_H
#include <_cdefs.h>
#include <stddef.h>

__BEGIN_DECLS
void* memcpy(void* dst, const void* src, size_t n);
/* Unlike memcpy, this accepts overlapping blocks. */
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* s, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strcpy(char* dst, const char* src);
/* Leaves dst without a terminating null when src has n or more characters. */
char* strncpy(char* dst, const char* src, size_t n);
char* strcat(char* dst, const char* src);
char* strncat(char* dst, const char* src, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);
size_t strspn(const char* s, const char* accept);
size_t strcspn(const char* s, const char* reject);
/* Writes nulls into s and keeps its position in save. */
char* strtok_r(char* s, const char* delim, char** save);
char* strdup(const char* s);
char* strerror(int err);
__END_DECLS

#endif
