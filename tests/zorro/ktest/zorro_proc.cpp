// /proc/bus/zorro: the device list through the get-info window, and one board's 68-byte
// expansion record with its reads and seeks.
#include "tests/fault/ktest/fault_window.h"
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include <tavek/string.h>
#include <tavek/zorro.h>

namespace {
const char tower_list[] = "00\t02020a00\t00200000\t00800000\te0\n"
                          "01\t07e10b20\t00e90000\t00010000\tc1\n"
                          "02\t77770100\t00ea0000\t00010000\tc1\n";

// Runs the scan unless the boot or the bus tests already did.
void probed() {
    if (!zorro_res[0].parent) zorro_probe();
}
}  // namespace

KTEST(zorro, devices_list) {
    probed();
    static char page[4096];
    char* start = nullptr;
    int n = zorro_devices_get_info(page, &start, 0, 3072);
    KT_EXPECT_EQ(n, sizeof(tower_list) - 1);
    if (start && n > 0) {
        start[n] = 0;
        KT_EXPECT_STREQ(start, tower_list);
    }
    // Windows at any offset give the text's bytes there; past the end, nothing.
    const struct {
        long offset;
        int count;
    } windows[] = {{0, 5}, {33, 33}, {40, 10}, {90, 100}, {99, 3}, {200, 10}};
    for (const auto& w : windows) {
        start = nullptr;
        n = zorro_devices_get_info(page, &start, w.offset, w.count);
        long rest = long(sizeof(tower_list) - 1) - w.offset;
        int want = rest < 0 ? 0 : (rest < w.count ? int(rest) : w.count);
        KT_EXPECT_EQ(n, want);
        if (n > 0) KT_EXPECT(start && !memcmp(start, tower_list + w.offset, n));
    }
}

KTEST(zorro, expansion_record) {
    probed();
    const zorro_device* dev = &zorro_autocon[1];
    u8 rec[80];
    memset(rec, 0xaa, sizeof(rec));
    long long pos = 0;
    KT_EXPECT_EQ(zorro_record_read(dev, reinterpret_cast<char*>(rec), sizeof(rec), &pos), 68);
    KT_EXPECT_EQ(pos, 68);
    static const u8 want_head[16] = {};
    KT_EXPECT(!memcmp(rec, want_head, 16));
    KT_EXPECT(!memcmp(rec + 16, &dev->rom, 16));
    static const u8 want_tail[] = {0x00, 0xe9, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                   u8(dev->slotaddr >> 8), u8(dev->slotaddr),
                                   u8(dev->slotsize >> 8), u8(dev->slotsize)};
    KT_EXPECT(!memcmp(rec + 32, want_tail, sizeof(want_tail)));
    for (int i = 44; i < 68; i++) KT_EXPECT_EQ(rec[i], 0);
    KT_EXPECT_EQ(rec[68], 0xaa);

    pos = 60;
    KT_EXPECT_EQ(zorro_record_read(dev, reinterpret_cast<char*>(rec), 100, &pos), 8);
    KT_EXPECT_EQ(pos, 68);
    KT_EXPECT_EQ(zorro_record_read(dev, reinterpret_cast<char*>(rec), 100, &pos), 0);
    pos = 1000;
    KT_EXPECT_EQ(zorro_record_read(dev, reinterpret_cast<char*>(rec), 100, &pos), 0);
}

KTEST(zorro, expansion_record_fault) {
    probed();
    fault_window w;
    if (!w.open_kernel()) {
        KT_EXPECT(!"no window");
        return;
    }
    long long pos = 0;
    char* user = reinterpret_cast<char*>(w.end()) - 10;
    KT_EXPECT_EQ(zorro_record_read(&zorro_autocon[0], user, 68, &pos), -EFAULT);
    KT_EXPECT_EQ(pos, 0);
    w.close();
}

KTEST(zorro, expansion_record_seek) {
    const struct {
        long long from, offset;
        int origin;
        long long want;
    } cases[] = {
        {0, 68, 0, 68},   {0, 69, 0, -EINVAL}, {10, -5, 1, 5},      {10, -11, 1, -EINVAL},
        {0, 0, 2, 68},    {0, -68, 2, 0},      {0, 1, 2, -EINVAL}, {0, -69, 2, -EINVAL},
        {5, 0, 3, -EINVAL},
    };
    for (const auto& c : cases) {
        long long pos = c.from;
        KT_EXPECT_EQ(zorro_record_seek(&pos, c.offset, c.origin), c.want);
        KT_EXPECT_EQ(pos, c.want < 0 ? c.from : c.want);
    }
}
