/* Unix-domain socket addresses: a family word and up to 108 bytes of name. A name whose first
   byte is 0 is abstract: it lives only in the kernel and every byte of its length counts. */
#ifndef _SYS_UN_H
#define _SYS_UN_H

struct sockaddr_un {
    unsigned short sun_family;
    char sun_path[108];
};

#endif
