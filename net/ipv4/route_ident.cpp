// IP identification: consecutive values per destination from the route's peer, and a keyed
// sequence when no peer can be had.
#include <tavek/route.h>
#include <tavek/inetpeer.h>
#include <tavek/ip.h>
#include <tavek/random.h>
#include <tavek/interrupt.h>
#include <tavek/kernel.h>

namespace {
constinit u32 fallback_running = 0;
}

extern "C" {

void ip_select_fallback_ident(ip_header* iph) {
    local_bh_disable();
    u32 v = ip_id_hash(fallback_running ^ iph->dest);
    iph->ident = u16(v);
    fallback_running = v;
    local_bh_enable();
}

void __ip_select_ident(ip_header* iph, rt_cache_entry* rt) {
    if (rt) {
        if (!rt->peer) rt_bind_peer(rt, 1);
        if (inet_peer* p = rt->peer) {
            local_bh_disable();
            iph->ident = p->ip_id_next++;
            local_bh_enable();
            return;
        }
    } else {
        printk("<7>rt_bind_peer(0) @%p\n", __builtin_return_address(0));
    }
    ip_select_fallback_ident(iph);
}

}
