// The DMA-channel registry: which driver holds which channel, for /proc/dma.
#pragma once

extern "C" {
// 0, -EINVAL for a channel past the last, -EBUSY when it is held.
int request_dma(unsigned channel, const char* owner);
void free_dma(unsigned channel);
int dma_list_text(char* page);
}
