// The entropy pool: the event hooks that feed it, random bytes for the kernel, and the keyed
// functions of the network code.
#pragma once
#include <tavek/types.h>

struct sysctl_entry;

extern "C" {
void add_keyboard_randomness(unsigned char scancode);
void add_mouse_randomness(u32 mouse_data);
void add_interrupt_randomness(int irq);
void add_blkdev_randomness(int major);
void batch_entropy_store(u32 a, u32 b, int num);
void get_random_bytes(void* buf, int nbytes);
void generate_random_uuid(unsigned char uuid_out[16]);
void entropy_irq_state_alloc(int irq);
u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
u32 ip_id_hash(u32 daddr);
// data: 3 bits (the MSS index); a check gives it back, or all ones for a cookie not made so.
u32 syn_cookie_make(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 count, u32 data);
u32 syn_cookie_check(u32 cookie, u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq,
                     u32 count, u32 maxdiff);
u32 half_md4_transform(const u32 buf[4], const u32 in[8]);
extern sysctl_entry random_sysctl_table[];
}
