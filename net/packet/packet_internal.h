// What the files of the packet family share: the family's part of a sock, the membership
// chain, the list of every packet sock, and the routines one file gives the others.
#pragma once
#include <tavek/if_packet.h>
#include <tavek/netdevice.h>
#include <tavek/sock.h>
#include <tavek/net.h>

struct packet_mclist {
    packet_mclist* next;
    s32 ifindex;
    s32 count;
    u16 type;
    u16 alen;
    u8 addr[8];
};
static_assert(sizeof(packet_mclist) == 24);

struct packet_sock_part {
    packet_handler hook;
    u32 bind_lock;  // layout only on one processor
    u8 running;
    s32 ifindex;
    packet_stats stats;
    packet_mclist* mclist;
    s32 mapped;
    u8** block_vec;
    u32 block_order;
    u32 block_pages;
    u32 block_count;
    u8** frame_vec;
    u32 frame_size;
    u32 frame_max;
    u32 head;
    s32 copy_thresh;
};
static_assert(sizeof(packet_sock_part) == 84);

inline packet_sock_part* pkt_part(sock* sk) {
    return static_cast<packet_sock_part*>(sk->protinfo.destruct_hook);
}

extern "C" {
extern sock* packet_socks;

int pkt_rcv(sk_buff* skb, netdevice* dev, packet_handler* pt);
int pkt_rcv_old(sk_buff* skb, netdevice* dev, packet_handler* pt);
int pkt_ring_rcv(sk_buff* skb, netdevice* dev, packet_handler* pt);

int pkt_sendmsg(socket* s, msghdr* m, int len, scm_cookie* scm);
int pkt_sendmsg_old(socket* s, msghdr* m, int len, scm_cookie* scm);
int pkt_recvmsg(socket* s, msghdr* m, int len, int flags, scm_cookie* scm);

int pkt_setsockopt(socket* s, int level, int name, char* value, int length);
int pkt_getsockopt(socket* s, int level, int name, char* value, int* length);
int pkt_ioctl(socket* s, unsigned int cmd, unsigned long arg);
void pkt_mc_flush(sock* sk);
// Applies every membership of the device's index to it, +1 or -1.
void pkt_mc_apply_device(sock* sk, netdevice* dev, int what);

int pkt_set_ring(sock* sk, const ring_request* request, int closing);
int packet_mmap(file* f, socket* s, vm_area_struct* area);
unsigned int pkt_poll(file* f, socket* s, poll_wait_table* table);

int pkt_proc_read(char* page, char** start, long offset, int count, int* eof, void* data);
}

namespace packet_internal {

// The hook's registration with the device layer: the sock holds a reference while it runs.
inline void hook_start(sock* sk, packet_sock_part* po) {
    dev_add_pack(&po->hook);
    sock_ref(sk);
    po->running = 1;
}
inline void hook_stop(sock* sk, packet_sock_part* po) {
    dev_remove_pack(&po->hook);
    po->running = 0;
    sock_unref(sk);
}

// The link header seen by a receive function, moved as the sock's type wants it; the start
// and length to put back when the buffer is shared and must be freed unchanged.
struct rcv_view {
    u8* data;
    u32 length;
};
rcv_view rcv_adjust(sk_buff* skb, sock* sk, netdevice* dev);
void rcv_restore(sk_buff* skb, const rcv_view& v);
// The address the packet came with: length of the link address, 0 when the device has none.
void rcv_address(sk_buff* skb, netdevice* dev, packet_address* a);

}  // namespace packet_internal
