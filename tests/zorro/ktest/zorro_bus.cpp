// The Zorro bus scan on the tower's boards (an 8 MB RAM board, a board of the shared GVP
// product, one of an unknown maker), board names, claims and the Zorro II memory bitmap.
#include "machine/zorro/zorro_internal.h"
#include "machine/zorro/zorro_names.h"
#include <amiga/amigahw.h>
#include <tavek/ktest.h>
#include <tavek/string.h>

namespace {
// Runs the scan unless the boot already did: it claims the windows, so it runs only once.
void probed() {
    if (!zorro_res[0].parent) zorro_probe();
}

zorro_product_name* product(u16 man, u16 code) {
    for (const auto& m : zorro_manufacturers)
        if (m.id == man)
            for (u16 i = 0; i < m.product_count; i++)
                if (m.products[i].code == code) return &m.products[i];
    return nullptr;
}

zorro_device fixture(u16 man, u8 prod, u32 start, u32 size) {
    zorro_device d{};
    d.rom.manufacturer = man;
    d.rom.product = prod;
    d.resource.start = start;
    d.resource.end = start + size - 1;
    d.id = u32(man) << 16 | u32(prod) << 8;
    return d;
}
}  // namespace

KTEST(zorro, probe_of_the_tower_boards) {
    KT_EXPECT_EQ(zorro_num_autocon, 3);
    KT_EXPECT(amiga_hw_present & ZORRO3);
    probed();
    KT_EXPECT_EQ(zorro_autocon[0].id, 0x02020a00);
    KT_EXPECT_EQ(zorro_autocon[1].id, 0x07e10b20);
    KT_EXPECT_EQ(zorro_autocon[2].id, 0x77770100);
    KT_EXPECT_STREQ(zorro_autocon[0].name, "Ruze Memory Works 8MB Fast RAM Expansion");
    KT_EXPECT_STREQ(zorro_autocon[1].name, "Great Valley Products 030 Combination Board");
    KT_EXPECT_STREQ(zorro_autocon[2].name, "Zorro device 77770100");
    for (unsigned i = 0; i < 3; i++)
        KT_EXPECT(zorro_autocon[i].resource.name == zorro_autocon[i].name);

    // All four windows on a machine with Zorro III, each board under the window holding it.
    KT_EXPECT_EQ(zorro_num_res, 4);
    for (auto& w : zorro_res) KT_EXPECT(w.parent == &iomem_resource);
    KT_EXPECT(zorro_autocon[0].resource.parent == &zorro_res[1]);
    KT_EXPECT(zorro_autocon[1].resource.parent == &zorro_res[0]);
    KT_EXPECT(zorro_autocon[2].resource.parent == &zorro_res[0]);

    // The RAM board covers the whole window and no kernel chunk lies below 16 MB.
    for (u32 w : zorro_unused_z2ram) KT_EXPECT_EQ(w, 0xffffffffu);
}

KTEST(zorro, find_device) {
    probed();
    zorro_device* first = zorro_find_device(ZORRO_ANY_ID, nullptr);
    KT_EXPECT(first == &zorro_autocon[0]);
    KT_EXPECT(zorro_find_device(ZORRO_ANY_ID, first) == &zorro_autocon[1]);
    KT_EXPECT(zorro_find_device(ZORRO_ANY_ID, &zorro_autocon[2]) == nullptr);
    KT_EXPECT(zorro_find_device(0x07e10b20, nullptr) == &zorro_autocon[1]);
    KT_EXPECT(zorro_find_device(0x07e10b20, &zorro_autocon[1]) == nullptr);
    KT_EXPECT(zorro_find_device(0x07e10b00, nullptr) == nullptr);

    u32 saved = amiga_hw_present;
    amiga_hw_present &= ~ZORRO;
    KT_EXPECT(zorro_find_device(ZORRO_ANY_ID, nullptr) == nullptr);
    amiga_hw_present = saved;
}

// The sub-code is read from the board only for the shared product byte.
KTEST(zorro, shared_product_sub_code) {
    zorro_device gvp = fixture(0x07e1, 0x0b, 0x00e90000, 0x10000);
    KT_EXPECT_EQ(zorro_board_id(&gvp), 0x07e10b20);
    zorro_device other = fixture(0x07e1, 0x0a, 0x00e90000, 0x10000);
    KT_EXPECT_EQ(zorro_board_id(&other), 0x07e10a00);
    zorro_device ram = fixture(0x0202, 0x0a, 0x00200000, 0x800000);
    KT_EXPECT_EQ(zorro_board_id(&ram), 0x02020a00);
}

KTEST(zorro, names) {
    zorro_product_name* scsi = product(0x2140, 0x6e00);
    KT_EXPECT(scsi && scsi->seen == 0);
    const struct {
        u16 man;
        u8 prod;
        const char* name;
    } cases[] = {
        {0x2140, 0x6e, "Phase 5 RUZE Board SCSI"},
        {0x2140, 0x6e, "Phase 5 RUZE Board SCSI (#2)"},
        {0x2140, 0x6e, "Phase 5 RUZE Board SCSI (#3)"},
        {0x2140, 0x77, "Zorro device 21407700 (Phase 5)"},
        {0x7777, 0x01, "Zorro device 77770100"},
    };
    for (const auto& c : cases) {
        zorro_device d = fixture(c.man, c.prod, 0x00e80000, 0x10000);
        zorro_board_name(&d);
        KT_EXPECT_STREQ(d.name, c.name);
    }
    KT_EXPECT(scsi && scsi->seen == 3);
}

KTEST(zorro, name_table_shape) {
    int products = 0;
    for (int i = 0; i < zorro_manufacturer_count; i++) {
        const auto& m = zorro_manufacturers[i];
        products += m.product_count;
        for (int j = 0; j < i; j++) KT_EXPECT(zorro_manufacturers[j].id != m.id);
    }
    KT_EXPECT_EQ(products, 347);
    for (u16 sub = 0x20; sub <= 0xf8; sub += 8)
        if (product(0x07e1, u16(0x0b00 | sub))) KT_EXPECT((sub & 7) == 0);
    KT_EXPECT(product(0x07e1, 0x0b20) && product(0x07e1, 0x0bf8));
    KT_EXPECT(product(0x2140, 0x0100) && product(0x2140, 0x6e00));
}

KTEST(zorro, claims_and_collisions) {
    probed();
    zorro_device a = fixture(0x7777, 0x02, 0xff100000, 0x10000);
    zorro_device b = fixture(0x7777, 0x03, 0xff108000, 0x10000);
    zorro_device c = fixture(0x7777, 0x04, 0x30000000, 0x10000);
    zorro_device* all[] = {&a, &b, &c};
    for (zorro_device* d : all) {
        zorro_board_name(d);
        d->resource.name = d->name;
    }
    KT_EXPECT_EQ(zorro_board_claim(&a), 0);
    KT_EXPECT(a.resource.parent == &zorro_res[2]);
    KT_EXPECT(zorro_board_claim(&b) != 0);
    KT_EXPECT(b.resource.parent == nullptr);
    KT_EXPECT_EQ(zorro_board_claim(&c), 0);
    KT_EXPECT(c.resource.parent == &iomem_resource);
    release_resource(&a.resource);
    release_resource(&c.resource);
}

KTEST(zorro, memory_bitmap) {
    u32 saved[4];
    memcpy(saved, zorro_unused_z2ram, sizeof(saved));
    const struct {
        bool mark;
        u32 start, end;
        u32 want[4];
    } steps[] = {
        {true, 0x00200000, 0x003fffff, {0xffffffff, 0, 0, 0}},
        {false, 0x00200000, 0x002fffff, {0xffff0000, 0, 0, 0}},
        // Board memory counts only whole chunks; kernel memory takes every chunk it touches.
        {true, 0x00a0ffff, 0x00a1ffff, {0xffff0000, 0, 0, 0}},
        {true, 0x009e8000, 0x009fffff, {0xffff0000, 0, 0, 0x80000000}},
        {false, 0x003fffff, 0x00400000, {0x7fff0000, 0, 0, 0x80000000}},
        {true, 0x00000000, 0xffffffff, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}},
        {false, 0x00a00000, 0x00afffff, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}},
        {false, 0x00100000, 0x0020ffff, {0xfffffffe, 0xffffffff, 0xffffffff, 0xffffffff}},
    };
    memset(zorro_unused_z2ram, 0, sizeof(zorro_unused_z2ram));
    for (const auto& s : steps) {
        if (s.mark)
            zorro_z2ram_mark(s.start, s.end);
        else
            zorro_z2ram_take(s.start, s.end);
        for (int w = 0; w < 4; w++) KT_EXPECT_EQ(zorro_unused_z2ram[w], s.want[w]);
    }
    memcpy(zorro_unused_z2ram, saved, sizeof(saved));
}
