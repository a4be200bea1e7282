/* Reading whole /proc files: the text of a file read in pieces of a chosen size. */
#ifndef _PROCFILE_H
#define _PROCFILE_H
#include <_cdefs.h>

__BEGIN_DECLS
/* Reads path to its end in reads of at most chunk bytes into buf (size bytes, kept
   zero-terminated); the length, or -1 with errno set. */
int proc_read_chunked(const char* path, char* buf, int size, int chunk);
/* The same with reads as large as the buffer allows. */
int proc_read_file(const char* path, char* buf, int size);
/* The value after "label" on the line that starts with it, or -1 when there is none. */
long proc_field(const char* text, const char* label);
__END_DECLS
#endif
