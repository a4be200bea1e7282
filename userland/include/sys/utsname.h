/*
 * Declares uname, which fills a caller's record with system names.
 */
#ifndef _SYS_UTSNAME_H
#define _SYS_UTSNAME_H
#include <_cdefs.h>

#include <tavek/abi/utsname.h>

__BEGIN_DECLS
int uname(struct utsname* u);
__END_DECLS
#endif
