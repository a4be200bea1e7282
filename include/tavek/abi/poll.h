/* One descriptor of the poll call: the events asked for and the events found. */
#ifndef TAVEK_ABI_POLL_H
#define TAVEK_ABI_POLL_H
#include <tavek/abi/abi.h>

struct pollfd {
    int fd;
    short events;
    short revents;
};
abi_pin_size(struct pollfd, 8);
abi_pin_offset(struct pollfd, revents, 6);

#endif
