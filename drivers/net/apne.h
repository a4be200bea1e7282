// The PCMCIA NE2000-type card: its probe from the boot probe list, the card's configuration
// and its interrupt handler.
#pragma once
#include <tavek/netdevice.h>

struct exception_frame;

extern "C" {
int apne_probe_entry(netdevice* dev);
// Configures the card's function from its CIS; 1 on success, 0 on failure.
int apne_pcmcia_config();
int apne_probe_card(netdevice* dev, u32 ioaddr);
void apne_irq_handler(int irq, void* dev_id, exception_frame* regs);
}
