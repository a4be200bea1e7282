/* Unix-domain socket addresses: a family word and up to 108 bytes of name. A name whose first
   byte is 0 is abstract: it lives only in the kernel and every byte of its length counts. */
#ifndef _SYS_UN_H
#define _SYS_UN_H

#include <tavek/abi/un.h>

#endif
