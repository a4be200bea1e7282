/*
 * Declares swapon and swapoff; a priority occupies the low 15 bits beside SWAP_FLAG_PREFER.
 */
#ifndef _SYS_SWAP_H
#define _SYS_SWAP_H
#include <_cdefs.h>

#define SWAP_FLAG_PREFER 0x8000
#define SWAP_FLAG_PRIO_MASK 0x7fff
__BEGIN_DECLS
int swapon(const char* path, int flags);
int swapoff(const char* path);
__END_DECLS
#endif
