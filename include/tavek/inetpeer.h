// The inet peer store: one long-lived record per remote IPv4 address, outliving the routes
// to it, with the next IP identification and the last TCP timestamp seen from it.
#pragma once
#include <tavek/types.h>
#include <tavek/timer.h>

struct inet_peer {
    inet_peer* left;
    inet_peer* right;
    inet_peer* idle_next;
    inet_peer** idle_pprev;  // null: not on the idle list
    s32 refs;
    u32 release_time;
    u32 addr;
    u16 height;
    u16 ip_id_next;
    u32 tcp_stamp;
    u32 tcp_stamp_time;
};
static_assert(sizeof(inet_peer) == 40);

// The tunables of net.ipv4 that govern the store, in ticks where they are times.
struct inet_peer_tunables {
    int threshold;
    int minttl;
    int maxttl;
    int gc_mintime;
    int gc_maxtime;
};

constexpr int INET_PEER_MAXDEPTH = 40;

extern "C" {
extern inet_peer_tunables inet_peer_conf;
extern inet_peer inet_peer_empty;
extern inet_peer* inet_peer_root;
extern int inet_peer_total;
extern inet_peer* inet_peer_idle_head;
extern inet_peer** inet_peer_idle_tail;
extern kernel_timer inet_peer_timer;

void inet_peer_boot_init();
// The threshold for a machine of `pages` physical pages.
int inet_peer_threshold_for(u32 pages);
inet_peer* inet_peer_find(u32 addr, int create);
void inet_peer_release(inet_peer* p);
// Removes the oldest idle record when it has been idle at least `ttl` ticks: 0, else -1.
int inet_peer_cleanup_once(unsigned long ttl);
void inet_peer_expire_tick(unsigned long);
// The ttl and the timer period the expiry tick uses for the store as it is now.
unsigned long inet_peer_current_ttl();
unsigned long inet_peer_current_period();
}
