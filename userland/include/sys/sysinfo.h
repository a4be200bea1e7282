/*
 * Declares sysinfo, which fills a record supplied by the caller.
 */
#ifndef _SYS_SYSINFO_H
#define _SYS_SYSINFO_H
#include <_cdefs.h>

#include <tavek/abi/sysinfo.h>
__BEGIN_DECLS
int sysinfo(struct sysinfo* info);
__END_DECLS
#endif
