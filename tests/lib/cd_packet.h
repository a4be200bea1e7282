/* The CD-ROM layer's packet command record (CDROM_SEND_PACKET) as a program fills it. */
#pragma once

#define CDROM_SEND_PACKET 0x5393

struct packet {
    unsigned char cmd[12];
    unsigned char* buffer;
    unsigned buflen;
    int stat;
    unsigned char* sense;
    unsigned char direction, pad[3];
    int quiet, timeout;
    void* reserved;
};
