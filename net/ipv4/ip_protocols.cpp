// The IPv4 protocol table: 32 chains by protocol number, and the text-to-address conversion
// the boot options use.
#include <tavek/ip.h>
#include <tavek/interrupt.h>
#include <tavek/export.h>

extern "C" {

constinit inet_protocol* ipv4_protocols[MAX_INET_PROTOS] = {};

void inet_add_protocol(inet_protocol* proto) {
    local_bh_disable();
    inet_protocol** head = &ipv4_protocols[proto->protocol & (MAX_INET_PROTOS - 1)];
    proto->next = *head;
    *head = proto;
    // Every record but the last of one protocol hands its handler a copy.
    proto->copy = 0;
    for (inet_protocol* p = proto->next; p; p = p->next)
        if (p->protocol == proto->protocol) {
            proto->copy = 1;
            break;
        }
    local_bh_enable();
}

int inet_del_protocol(inet_protocol* proto) {
    local_bh_disable();
    inet_protocol** link = &ipv4_protocols[proto->protocol & (MAX_INET_PROTOS - 1)];
    inet_protocol* same = nullptr;  // the nearest earlier record of the same protocol
    for (inet_protocol* p = *link; p; link = &p->next, p = p->next) {
        if (p == proto) {
            // The earlier record was copying only because of this one.
            if (!proto->copy && same) same->copy = 0;
            *link = proto->next;
            local_bh_enable();
            return 0;
        }
        if (p->protocol == proto->protocol) same = p;
    }
    local_bh_enable();
    return -1;
}

u32 in_aton(const char* text) {
    u32 addr = 0;
    for (int round = 0; round < 4; ++round) {
        addr <<= 8;
        if (*text) {
            u32 value = 0;
            while (*text != '.' && *text) value = value * 10 + u32(*text++ - '0');
            if (*text == '.') ++text;
            addr |= value;
        }
    }
    return htonl(addr);
}

}

EXPORT_SYMBOL(inet_add_protocol);
EXPORT_SYMBOL(inet_del_protocol);
EXPORT_SYMBOL(in_aton);
