/* A Unix-domain socket address: the family word and up to 108 bytes of name. */
#ifndef TAVEK_ABI_UN_H
#define TAVEK_ABI_UN_H
#include <tavek/abi/abi.h>

enum { UNIX_PATH_MAX = 108 };

struct sockaddr_un {
    unsigned short sun_family;
    char sun_path[UNIX_PATH_MAX];
};
abi_pin_size(struct sockaddr_un, 110);

#endif
