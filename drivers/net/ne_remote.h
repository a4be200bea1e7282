// What NE2000-type boards share: the chip's buffer memory reached by remote DMA through a
// data port, a reset port, and the station-address PROM at remote address 0. The PCMCIA card
// and the Zorro boards differ in their register spacing, their data width and the wording
// of their messages.
#pragma once
#include "drivers/net/8390.h"

struct ne_board {
    u32 data_port, reset_port;   // from the register block's base
    bool pcmcia;                 // messages name the interrupt; a reset re-configures the card
};

// Resets the chip and reads the PROM's 32 bytes as 16 byte pairs; false when the chip never
// showed its reset.
bool ne_read_prom(u32 base, const u32* reg_offset, const ne_board& board, u8 prom[32]);

void ne_board_reset(netdevice* dev, const ne_board& board);
void ne_board_get_hdr(netdevice* dev, e8390_pkt_hdr* hdr, int ring_page, const ne_board& board);
void ne_board_input(netdevice* dev, int count, sk_buff* skb, int ring_offset, const ne_board& board);
void ne_board_output(netdevice* dev, int count, const u8* buf, int start_page, const ne_board& board);
