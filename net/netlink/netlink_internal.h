// What the netlink files share: the per-protocol tables, the list lock and the accessors of
// the netlink parts of a sock and of a buffer.
#pragma once
#include <tavek/netlink.h>
#include <tavek/sock.h>
#include <tavek/skbuff.h>
#include <tavek/capability.h>

// What group senders and listeners need unless a protocol opens its groups.
constexpr int NETLINK_ADMIN_CAP = CAP_NET_ADMIN;

// The netlink part lives in a block of its own, reached through the family area's first word.
inline netlink_sock_info* nl_info(sock* sk) { return static_cast<netlink_sock_info*>(sk->protinfo.destruct_hook); }

// The sockets of each protocol through hash_next, newest first; each entry holds a reference.
extern sock* netlink_sock_lists[NETLINK_UNITS];
extern int netlink_open_rights[NETLINK_UNITS];
extern notifier_block* netlink_chain;

void netlink_table_lock();
void netlink_table_unlock();
// Walkers that may sleep (broadcast) keep list writers out while they run.
void netlink_walk_begin();
void netlink_walk_end();

int netlink_table_add(sock* sk, u32 port_id);
void netlink_table_remove(sock* sk);
int netlink_autobind(socket* sock);
bool netlink_may(socket* sock, int bit);
// The sock of a protocol with a port id, with a reference taken; null when none.
sock* netlink_lookup(int protocol, u32 port_id);
void netlink_mark_overrun(sock* sk);
void netlink_recv_wakeup(sock* sk);

int netlink_sock_create(socket* sock, int protocol);
int netlink_dump_step(sock* sk);
void netlink_dump_destroy(netlink_dump_state* cb);
int netlink_proc_read(char* page, char** start, long offset, int count, int* eof, void* data);
