// IPv4 output: headers for connected socks, datagrams and replies, the route output
// functions and the hand-over to the link layer.
#include <tavek/ip.h>
#include <tavek/export.h>
#include <asm/checksum.h>

extern "C" {

void ip_send_check(ip_header* iph) {
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl());
}

}

EXPORT_SYMBOL(ip_send_check);
