/* The loop device's ioctls and the status record they carry: 140 bytes. */
#ifndef TAVEK_ABI_LOOP_H
#define TAVEK_ABI_LOOP_H
#include <tavek/abi/abi.h>

/* Gives the kernel and user programs one set of request numbers and one status layout, whose pins
   stop the build when its size or a pinned offset changes. */
enum {
    LOOP_ATTACH = 0x4C00,
    LOOP_DETACH = 0x4C01,
    LOOP_SET_INFO = 0x4C02,
    LOOP_GET_INFO = 0x4C03,
};
enum { LOOP_NAME_SIZE = 64, LOOP_KEY_SIZE = 32 };

struct loop_status {
    int number;
    unsigned int device;
    unsigned int inode;
    unsigned int rdevice;
    int offset;
    int transfer_type;
    int key_size;
    int flags;
    char name[LOOP_NAME_SIZE];
    unsigned char key[LOOP_KEY_SIZE];
    unsigned int init_words[2];
    unsigned char reserved[4];
};
/* Eight 4-byte fields end at 32, name at 96, key at 128 and init_words at 136; the reserved bytes
   bring it to 140. */
abi_pin_size(struct loop_status, 140);
abi_pin_offset(struct loop_status, flags, 28);
abi_pin_offset(struct loop_status, name, 32);
abi_pin_offset(struct loop_status, key, 96);
abi_pin_offset(struct loop_status, init_words, 128);

#endif
