#ifndef _SYS_AUXV_H
#define _SYS_AUXV_H
#include <_cdefs.h>

#define AT_NULL 0
#define AT_IGNORE 1
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_BASE 7
#define AT_FLAGS 8
#define AT_ENTRY 9
#define AT_UID 11
#define AT_EUID 12
#define AT_GID 13
#define AT_EGID 14
#define AT_HWCAP 16
#define AT_CLKTCK 17
#define AT_DCACHEBSIZE 19
#define AT_ICACHEBSIZE 20
#define AT_UCACHEBSIZE 21
#define AT_IGNOREPPC 22

__BEGIN_DECLS
/* The value of the first auxiliary-vector entry of this type, 0 when there is none. */
unsigned long getauxval(unsigned long type);
__END_DECLS

#endif
