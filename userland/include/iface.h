/* What the interface and link tools share: the interface ioctls they use, the names of the
   device flags, and link addresses as text. */
#ifndef _IFACE_H
#define _IFACE_H
#include <packet.h>
#include <stdint.h>
#include <stdio.h>

#define SIOCGIFADDR 0x8915
#define SIOCSIFADDR 0x8916
#define SIOCGIFBRDADDR 0x8919
#define SIOCGIFNETMASK 0x891b
#define SIOCSIFNETMASK 0x891c
#define SIOCGIFMTU 0x8921
#define SIOCSIFMTU 0x8922
#define SIOCSIFNAME 0x8923
#define SIOCGIFHWADDR 0x8927
#define SIOCGIFTXQLEN 0x8942
#define SIOCSIFTXQLEN 0x8943

static const char* const iface_flag_names[16] = {
    "UP", "BROADCAST", "DEBUG", "LOOPBACK", "POINTOPOINT", "NOTRAILERS", "RUNNING", "NOARP",
    "PROMISC", "ALLMULTI", "MASTER", "SLAVE", "MULTICAST", "PORTSEL", "AUTOMEDIA", "DYNAMIC"};

/* "0x1043<UP,BROADCAST,RUNNING,MULTICAST>" */
static inline void iface_print_flags(unsigned flags) {
    printf("0x%x<", flags);
    const char* sep = "";
    for (int i = 0; i < 16; ++i)
        if (flags & (1u << i)) {
            printf("%s%s", sep, iface_flag_names[i]);
            sep = ",";
        }
    printf(">");
}

static inline void iface_print_hw(const uint8_t* a, int len) {
    for (int i = 0; i < len; ++i) printf(i ? ":%02x" : "%02x", a[i]);
}

/* The flag of a name ("promisc" or "PROMISC"), or 0. */
static inline unsigned iface_flag_of(const char* name) {
    for (int i = 0; i < 16; ++i) {
        const char *a = iface_flag_names[i], *b = name;
        while (*a && (*b == *a || *b == *a + ('a' - 'A'))) ++a, ++b;
        if (!*a && !*b) return 1u << i;
    }
    return 0;
}
#endif
