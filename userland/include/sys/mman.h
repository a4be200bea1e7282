/*
 * Declares the calls that map, unmap and protect memory, with their protection and mapping bits.
 */
#ifndef _SYS_MMAN_H
#define _SYS_MMAN_H
#include <_cdefs.h>
#include <sys/types.h>

#define PROT_NONE 0
#define PROT_READ 1
#define PROT_WRITE 2
#define PROT_EXEC 4
#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20
/* Failure is all ones, not null, so callers must compare with this. */
#define MAP_FAILED ((void*)-1)

__BEGIN_DECLS
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t len);
int mprotect(void* addr, size_t len, int prot);
__END_DECLS

#endif
