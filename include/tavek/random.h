// The entropy pool: interrupt timings feed it.
#pragma once

struct sysctl_entry;

extern "C" {
// Gives an interrupt line its timing state, so that its interrupts can be sampled.
void entropy_irq_state_alloc(int irq);
void add_interrupt_randomness(int irq);
// The sysctl directory "random" under "kernel".
extern sysctl_entry random_sysctl_table[];
}
