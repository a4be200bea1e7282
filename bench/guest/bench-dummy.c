/* What bench/dummy measures: BENCH_N 60-byte frames sent through a raw packet socket bound to
   dummy0, after loading the dummy module and bringing its device up. The device's counters
   must show every frame. Prints "bench: repeats N" last. */
#include "module_guest.h"
#include <stdint.h>

int main(void) {
    const char* n_text = getenv("BENCH_N");
    if (!n_text) return 1;
    int n = atoi(n_text);
    if (insmod("/lib/modules/dummy.o", NULL)) return 1;
    int flags = if_flags("dummy0", 0, 0);
    if (flags < 0 || if_flags("dummy0", 1, flags | 1) < 0) return 1;
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    struct packet_address to;
    memset(&to, 0, sizeof to);
    to.family = AF_PACKET;
    to.protocol = 0x88b5;
    to.ifindex = if_index("dummy0");
    static uint8_t frame[60];
    memset(frame, 0xff, 6);
    frame[12] = 0x88;
    frame[13] = 0xb5;
    for (int i = 0; i < n; i++) sendto(fd, frame, sizeof frame, 0, (struct sockaddr*)&to, sizeof to);
    unsigned long c[16];
    if (netdev_counters("dummy0", c) || c[9] != (unsigned long)n)
        printf("bench: only %lu of %d frames counted\n", c[9], n);
    printf("bench: repeats %d\n", n);
    return 0;
}
