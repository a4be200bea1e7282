/* The loop device's ioctls and their status record. */
#ifndef _SYS_LOOP_H
#define _SYS_LOOP_H

#define LOOP_ATTACH 0x4C00
#define LOOP_DETACH 0x4C01
#define LOOP_SET_INFO 0x4C02
#define LOOP_GET_INFO 0x4C03

struct loop_status {
    int number;
    unsigned device, inode, rdevice;
    int offset, transfer_type, key_size, flags;
    char name[64];
    unsigned char key[32];
    unsigned init_words[2];
    unsigned char reserved[4];
};
#endif
