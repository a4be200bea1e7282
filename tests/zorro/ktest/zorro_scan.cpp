// The Zorro bus scan on whatever boards the machine was given: every board named, found in
// order, and claimed where it fits; the windows as the bus kind asks.
#include <amiga/amigahw.h>
#include <tavek/ktest.h>
#include <tavek/zorro.h>

KTEST(zorro_scan, any_boards) {
    // The windows are claimed once the scan has run at boot.
    if (!zorro_res[0].parent) zorro_probe();
    if (!(amiga_hw_present & ZORRO)) {
        KT_EXPECT(zorro_find_device(ZORRO_ANY_ID, nullptr) == nullptr);
        return;
    }
    KT_EXPECT_EQ(zorro_num_res, (amiga_hw_present & ZORRO3) ? 4 : 2);
    zorro_device* dev = nullptr;
    unsigned seen = 0;
    while ((dev = zorro_find_device(ZORRO_ANY_ID, dev))) {
        KT_EXPECT(dev == &zorro_autocon[seen]);
        KT_EXPECT(dev->name[0] != 0);
        KT_EXPECT(dev->resource.name == dev->name);
        KT_EXPECT(dev->resource.parent != nullptr);
        KT_EXPECT(zorro_find_device(dev->id, nullptr) != nullptr);
        seen++;
    }
    KT_EXPECT_EQ(seen, zorro_num_autocon);
}
