// The SCSI DMA pool: first-fit sectors within pages, the sizes it grows to from the devices
// that exist, and its release when the last host goes.
#include <tavek/ktest.h>
#include "scsi_fixture.h"
#include "drivers/scsi/scsi_internal.h"


KTEST(scsi_pool, first_fit_within_a_page) {
    pool_case p;
    KT_EXPECT(p.ok);
    KT_EXPECT_EQ(scsi_dma_free_sectors, 8);
    KT_EXPECT(scsi_malloc(513) == nullptr);
    KT_EXPECT(scsi_malloc(4608) == nullptr);
    char* zero = static_cast<char*>(scsi_malloc(0));
    KT_EXPECT(zero != nullptr);
    KT_EXPECT_EQ(scsi_dma_free_sectors, 8);
    char* a = static_cast<char*>(scsi_malloc(1024));
    char* b = static_cast<char*>(scsi_malloc(2048));
    char* c = static_cast<char*>(scsi_malloc(1024));
    KT_EXPECT(a == zero && b == a + 1024 && c == a + 3072);
    KT_EXPECT_EQ(scsi_dma_free_sectors, 0);
    KT_EXPECT(scsi_malloc(512) == nullptr);
    KT_EXPECT_EQ(scsi_free(b, 2048), 0);
    // Lowest sector first: a 512-byte buffer goes where the freed block began.
    char* d = static_cast<char*>(scsi_malloc(512));
    KT_EXPECT(d == b);
    // An allocation never spans pages, nor a hole too small for it.
    KT_EXPECT(scsi_malloc(2048) == nullptr);
    char* e = static_cast<char*>(scsi_malloc(1024));
    KT_EXPECT(e == b + 512);
    KT_EXPECT_EQ(scsi_dma_free_sectors, 1);
    scsi_free(a, 1024);
    scsi_free(c, 1024);
    scsi_free(d, 512);
    scsi_free(e, 1024);
    KT_EXPECT_EQ(scsi_dma_free_sectors, 8);
}

KTEST(scsi_pool, grows_from_the_devices_and_never_shrinks) {
    pool_case p;
    KT_EXPECT(p.ok);
    scsi_fixture f(32);
    // 16, then 8 for the host once an upper driver exists, then per disk the scatter table
    // of the host's 32 entries (640 bytes: two sectors) for each of its two commands; the
    // total rounds up to 16 sectors.
    scsi_device_template upper{};
    scsi_device_template* saved = scsi_devicelist;
    scsi_devicelist = &upper;
    resize_dma_pool();
    KT_EXPECT_EQ(scsi_dma_sectors, 32);
    KT_EXPECT_EQ(scsi_dma_free_sectors, 32);
    void* held = scsi_malloc(4096);
    KT_EXPECT(held != nullptr);
    f.dev->type = 5;  // a CD-ROM also wants a 2 KB buffer per command
    f.dev->queue_depth = 8;
    resize_dma_pool();
    // 16 + 8 + (2 + 4) * 8 = 72, rounded to 80; what was in use stays in use.
    KT_EXPECT_EQ(scsi_dma_sectors, 80);
    KT_EXPECT_EQ(scsi_dma_free_sectors, 72);
    f.dev->queue_depth = 1;
    resize_dma_pool();
    KT_EXPECT_EQ(scsi_dma_sectors, 80);
    scsi_free(held, 4096);
    scsi_devicelist = saved;
    f.dev->queue_depth = 0;
}
