/* The records of the socket calls: the generic address, the linger option, a peer's
   credentials, the message header of sendmsg and recvmsg and the control message in it. */
#ifndef TAVEK_ABI_SOCKET_H
#define TAVEK_ABI_SOCKET_H
#include <tavek/abi/abi.h>
#include <tavek/abi/uio.h>

struct sockaddr {
    unsigned short sa_family;
    char sa_data[14];
};
abi_pin_size(struct sockaddr, 16);

/* SO_LINGER: whether a close lingers, and for how many seconds. */
struct abi_record(linger_value, linger) {
    int l_onoff;
    int l_linger;
};
abi_pin_size(struct abi_record(linger_value, linger), 8);

/* Credentials as a peer or a control message shows them; -1 where a socket has none. */
struct ucred {
    int pid;
    int uid;
    int gid;
};
abi_pin_size(struct ucred, 12);

struct msghdr {
    void* msg_name;
    int msg_namelen;
    struct iovec* msg_iov;
    __SIZE_TYPE__ msg_iovlen;
    void* msg_control;
    __SIZE_TYPE__ msg_controllen;
    int msg_flags;
};
abi_pin_size(struct msghdr, 28);
abi_pin_offset(struct msghdr, msg_iov, 8);
abi_pin_offset(struct msghdr, msg_control, 16);
abi_pin_offset(struct msghdr, msg_flags, 24);

/* A control message as it lies in a control buffer, 4-byte aligned, its data behind it. */
struct abi_record(cmsg_header, cmsghdr) {
    __SIZE_TYPE__ cmsg_len; /* header and data */
    int cmsg_level;
    int cmsg_type;
};
abi_pin_size(struct abi_record(cmsg_header, cmsghdr), 12);

#endif
