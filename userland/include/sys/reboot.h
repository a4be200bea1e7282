/*
 * Declares reboot and the command words that choose restart, halt or power-off.
 */
#ifndef _SYS_REBOOT_H
#define _SYS_REBOOT_H
#include <_cdefs.h>
#define RB_AUTOBOOT 0x01234567
#define RB_HALT_SYSTEM 0xcdef0123
#define RB_POWER_OFF 0x4321fedc
__BEGIN_DECLS
int reboot(unsigned int command);
__END_DECLS
#endif
