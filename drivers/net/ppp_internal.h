// What the generic PPP layer's files share among themselves.
#pragma once
#include <tavek/ppp.h>
#include <tavek/interrupt.h>

struct inode;
struct poll_wait_table;

struct unit_map_node {
    u32 shift;
    u32 inuse;
    unit_map_node* parent;
    void* slots[32];
};

extern "C" {
extern semaphore ppp_units_sem;
extern s32 ppp_units_alive;
extern s32 ppp_links_alive;
extern list_link pending_links;

void* unit_map_get(unit_map_node* node, unsigned number);
int unit_map_set(unit_map_node** root, unsigned number, void* value);
unsigned unit_map_first_free(unit_map_node* root);
void unit_map_destroy(unit_map_node** root);
// Offers the unit's pending frame to its link, or to the multilink fragmenter.
void ppp_unit_push(ppp_unit* ppp);
// A frame from one of the unit's links: fragments to reassembly, the rest to the receive path.
void ppp_unit_recv(ppp_unit* ppp, sk_buff* skb, ppp_link* pch);
// /dev/ppp's file operations (ppp_dev.cpp).
int ppp_dev_open(inode* i, file* f);
int ppp_dev_release(inode* i, file* f);
ssize_t ppp_dev_read(file* f, char* buf, size_t count, loff_t* pos);
ssize_t ppp_dev_write(file* f, const char* buf, size_t count, loff_t* pos);
unsigned ppp_dev_poll(file* f, poll_wait_table* wait);
int ppp_dev_ioctl(inode* i, file* f, unsigned cmd, unsigned long arg);
}

inline unit_map_node** ppp_unit_root() { return reinterpret_cast<unit_map_node**>(&all_ppp_units); }

inline void ppp_handle_init(ppp_handle* h, u32 kind) {
    h->kind = kind;
    skb_queue_init(&h->xq);
    skb_queue_init(&h->rq);
    init_waitqueue_head(&h->rwait);
    h->refcnt = 1;
}
inline void ppp_handle_get(ppp_handle* h) { __atomic_add_fetch(&h->refcnt, 1, __ATOMIC_SEQ_CST); }
// True when that was the last reference.
inline bool ppp_handle_put(ppp_handle* h) {
    return __atomic_sub_fetch(&h->refcnt, 1, __ATOMIC_SEQ_CST) == 0;
}
inline u16 ppp_frame_proto(const sk_buff* skb) { return u16((skb->data[0] << 8) | skb->data[1]); }
// The network protocol index of a PPP protocol, or -1.
inline int ppp_proto_to_np(u16 proto) {
    switch (proto) {
    case PPP_IP: return 0;
    case PPP_IPV6: return 1;
    case PPP_IPX: return 2;
    case PPP_AT: return 3;
    }
    return -1;
}
