// What the generic serial layer's files share and nobody else uses.
#pragma once
#include <tavek/generic_serial.h>
#include <asm/semaphore.h>

extern "C" {
// One write bounce page for all ports, made by the first gs_init_port.
extern u8* gs_write_bounce;
extern semaphore gs_bounce_sem;

int gs_real_chars_in_buffer(tty* t);
int gs_wait_tx_flushed(gs_port* port, long timeout);
void gs_shutdown_port(gs_port* port);
}
