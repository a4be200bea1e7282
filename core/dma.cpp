// The registry of the eight DMA channels: who holds which, for drivers that claim one.
#include <tavek/dma.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

constexpr unsigned dma_channel_count = 8;

struct dma_channel {
    u32 busy;
    const char* owner;
};

// Channel 4 links the two controllers of the classic layout and is never free.
constinit dma_channel dma_channels[dma_channel_count] = {
    {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
    {1, "cascade"}, {0, nullptr}, {0, nullptr}, {0, nullptr},
};

}  // namespace

extern "C" int request_dma(unsigned channel, const char* owner) {
    if (channel >= dma_channel_count) return -EINVAL;
    if (__atomic_exchange_n(&dma_channels[channel].busy, 1u, __ATOMIC_SEQ_CST)) return -EBUSY;
    dma_channels[channel].owner = owner;
    return 0;
}

extern "C" void free_dma(unsigned channel) {
    if (channel >= dma_channel_count) {
        printk("Trying to free DMA%d\n", channel);
        return;
    }
    if (!__atomic_exchange_n(&dma_channels[channel].busy, 0u, __ATOMIC_SEQ_CST))
        printk("Trying to free free DMA%d\n", channel);
}

extern "C" int dma_list_text(char* page) {
    int n = 0;
    for (unsigned i = 0; i < dma_channel_count; ++i)
        if (dma_channels[i].busy) n += sprintf(page + n, "%2d: %s\n", i, dma_channels[i].owner);
    return n;
}

EXPORT_SYMBOL(request_dma);
EXPORT_SYMBOL(free_dma);
