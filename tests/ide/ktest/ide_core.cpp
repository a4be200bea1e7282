// The IDE core's own logic on a drive whose registers are plain memory: the retry and reset
// road, the bad-access check, option words, strings, modes, settings and BIOS geometry.
#include <tavek/ktest.h>
#include <tavek/ide.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include "tests/mem/ktest/mem_log.h"

namespace {

// One interface without control register, its registers in RAM, a group and one request.
struct ide_fixture {
    hwif h;
    hwgroup group;
    u8 regs[16];
    disk_partition part[64];
    blkdev_request rq;
    list_link pending;

    // The memset has to run first, because it would wipe whatever was set before it, and it needs
    // the members to stay plain data. Zero is then the default for the fields not set below, such
    // as the error count, the CRC count and the partition table.
    ide_fixture() {
        memset(this, 0, sizeof(*this));
        // Port i becomes the 32-bit address of regs[i], so register accesses land in RAM: a test
        // sets what the drive answers and later reads what was written to it. Ports past 7 stay 0.
        for (int i = 0; i < 8; ++i) h.io_ports[i] = u32(reinterpret_cast<uintptr_t>(&regs[i]));
        memcpy(h.name, "ide9", 5);
        h.major = 90;
        h.group = &group;
        // Interface and drive each form a ring of one, so a walk along next comes back to its
        // start.
        h.next = &h;
        group.hwif = &h;
        ide_drive* d = drive();
        d->hwif = &h;
        memcpy(d->name, "hdx", 4);
        d->media = ide_disk;
        d->select = 0xa0;
        d->ctl = 8;
        d->ready_stat = READY_STAT;
        d->bad_wstat = BAD_W_STAT;
        d->present = 1;
        d->part = part;
        d->next = d;
        group.drive = d;
        // The request hangs on a real list as well as being the group's current one, so a test can
        // see both that it was ended and that it was unlinked.
        list_init(&pending);
        rq.command = READ;
        rq.status = REQUEST_ACTIVE;
        list_add(&rq.link, &pending);
        group.rq = &rq;
    }
    ide_drive* drive() { return &h.drives[0]; }
    // Loads what the drive will report. Plain memory has no side effects: the values stay until
    // the test or a register write changes them.
    void set(u8 status, u8 error) {
        regs[IDE_STATUS] = status;
        regs[IDE_ERROR] = error;
    }
};

char log_buf[2048];

}  // namespace

// Status 0x51 is ready, seek complete and error (0x40 + 0x10 + 0x01), and error 0x10 is sector not
// found. One request is failed nine times; its error count picks the treatment, with recalibration
// due at counts 2 and 6.
KTEST(ide_core, error_road_retries_recalibrates_resets_and_fails_on_the_ninth) {
    ide_fixture f;
    f.set(0x51, 0x10);
    struct step { int errors_after; bool recal; } steps[] = {
        {1, false}, {2, true}, {3, false}, {4, false}, {5, false}, {6, true}, {7, false}, {8, false},
    };
    for (auto& s : steps) {
        // The recalibrate bit would otherwise survive from the step before: step 3 expects it
        // clear right after step 2 has set it.
        f.drive()->special = 0;
        KT_EXPECT_EQ(ide_error(f.drive(), "status error", 0x51), ide_stopped);
        KT_EXPECT_EQ(f.rq.errors, s.errors_after);
        KT_EXPECT_EQ(!!(f.drive()->special & SPECIAL_RECALIBRATE), s.recal);
        KT_EXPECT(f.group.rq == &f.rq);
    }
    // Marked after the eight retries, so the text checked below comes from the ninth failure
    // alone.
    u32 mark = log_mark();
    KT_EXPECT_EQ(ide_error(f.drive(), "status error", 0x51), ide_stopped);
    KT_EXPECT(f.group.rq == nullptr);  // the ninth failure ends the request
    KT_EXPECT(list_empty(&f.pending));
    log_text_since(mark, log_buf, sizeof log_buf);
    KT_EXPECT(strstr(log_buf, "hdx: status error: status=0x51 { DriveReady SeekComplete Error }"));
    KT_EXPECT(strstr(log_buf, "hdx: status error: error=0x10 { SectorIdNotFound }, CHS=0/0/0"));
    KT_EXPECT(strstr(log_buf, "end_request: I/O error"));
}

KTEST(ide_core, error_causes_table) {
    // An errors_after of -1 means that the request is ended. A reset shows as a jump from 0 to 4,
    // the count that the one-by-one road above reaches with its fourth failure. Status 0x71 is
    // 0x51 with the write fault bit 0x20 added, and select 0xe0 is 0xa0 with the LBA bit 0x40.
    struct { u8 status, error, nowerr, select; const char* msg; int errors_after; int crc; } cases[] = {
        {0xd0, 0x00, 0, 0xa0, "status timeout", 4, 0},   // busy: reset at once
        {0x71, 0x04, 0, 0xa0, "write_intr", 4, 0},       // write fault: reset
        {0x71, 0x04, 1, 0xa0, "write_intr", 1, 0},       // with nowerr: a plain retry
        {0x51, 0x84, 0, 0xa0, "read_intr", 1, 1},        // interface CRC: counted, retried
        {0x51, 0x40, 0, 0xa0, "read_intr", -1, 0},       // uncorrectable: failed at once
        {0x51, 0x04, 0, 0xe0, "set_geometry_intr", 0, 0},  // LBA drive refusing 0x91
        {0x51, 0x04, 0, 0xa0, "set_geometry_intr", 1, 0},  // a CHS drive may not refuse it
    };
    for (auto& c : cases) {
        // A fresh fixture for each case starts the error and CRC counts at 0; a shared one would
        // add them up across the table.
        ide_fixture f;
        f.set(c.status, c.error);
        f.drive()->nowerr = c.nowerr;
        f.drive()->select = c.select;
        KT_EXPECT_EQ(ide_error(f.drive(), c.msg, c.status), ide_stopped);
        if (c.errors_after < 0) {
            KT_EXPECT(f.group.rq == nullptr);
        } else {
            KT_EXPECT_EQ(f.rq.errors, c.errors_after);
        }
        KT_EXPECT_EQ(f.drive()->crc_count, c.crc);
    }
}

KTEST(ide_core, error_aborts_a_command_left_with_drq) {
    ide_fixture f;
    f.set(0x59, 0x40);  // DRQ still set: the drive is idled
    ide_error(f.drive(), "read_intr", 0x59);
    // The command byte stays readable in RAM after the write, which is how the test sees that it
    // was issued.
    KT_EXPECT_EQ(f.regs[IDE_COMMAND], WIN_IDLEIMMEDIATE);
}

KTEST(ide_core, bad_access_past_the_partition_never_reaches_the_drive) {
    ide_fixture f;
    // The partition starts at sector 100 and has 50 sectors. The request covers its sectors 40 to
    // 59, so it begins inside and ends 10 sectors past the end.
    f.part[3] = {100, 50, nullptr};
    // The drive reports ready, so the request cannot fail for want of a ready drive and the
    // refusal must come from the range check.
    f.set(0x50, 0);
    f.rq.device = make_dev(90, 3);
    f.rq.sector = 40;
    f.rq.sector_count = 20;
    u32 mark = log_mark();
    KT_EXPECT_EQ(ide_start_request(f.drive(), &f.rq), ide_stopped);
    KT_EXPECT(f.group.rq == nullptr);
    log_text_since(mark, log_buf, sizeof log_buf);
    KT_EXPECT(strstr(log_buf, "hdx3: bad access: block=40, count=20"));
    // The register still holds the fixture's 0, whereas an accepted request leaves 0xa0 there, as
    // the next test checks.
    KT_EXPECT_EQ(f.regs[IDE_SELECT], 0);  // not even selected
}

namespace {
// The callbacks below get no test context, so results and inputs pass through these globals.
// capture_request stands in for a driver's transfer routine and records the final block number
// without doing I/O.
unsigned long seen_block;
int capture_request(ide_drive*, blkdev_request*, unsigned long block) {
    seen_block = block;
    return ide_stopped;
}
unsigned long fixed_capacity;
unsigned long capacity_of(ide_drive*) { return fixed_capacity; }
}  // namespace

KTEST(ide_core, start_adds_partition_start_and_remaps_sector_zero) {
    // Remapping applies to the absolute block: 0 + 0 becomes 1 when remap is 1 and stays 0 when it
    // is 0 or 2. A request at 63 + 5 goes out as 68 even with remap 1.
    struct { u32 start, sector; u8 remap; unsigned long want; } cases[] = {
        {0, 0, 1, 1}, {0, 0, 0, 0}, {0, 0, 2, 0}, {63, 5, 1, 68},
    };
    for (auto& c : cases) {
        ide_fixture f;
        ide_subdriver sub = {};
        sub.do_request = capture_request;
        f.drive()->driver = &sub;
        f.drive()->remap_sector0 = c.remap;
        f.part[0] = {c.start, 1000, nullptr};
        f.set(0x50, 0);
        f.rq.sector = c.sector;
        f.rq.sector_count = 1;
        // No case expects this value, so a request that does not reach the callback fails the
        // check instead of passing on the result of the case before.
        seen_block = ~0ul;
        ide_start_request(f.drive(), &f.rq);
        KT_EXPECT_EQ(seen_block, c.want);
        KT_EXPECT_EQ(f.regs[IDE_SELECT], 0xa0);
    }
}

KTEST(ide_core, match_parm_and_option_words) {
    int v[3];
    KT_EXPECT_EQ(ide_match_parm("=1024,16,63", nullptr, v, 3), 3);
    KT_EXPECT_EQ(v[0], 1024);
    KT_EXPECT_EQ(v[2], 63);
    KT_EXPECT_EQ(ide_match_parm("=0x1f0;0x3f6", nullptr, v, 3), 2);
    KT_EXPECT_EQ(v[0], 0x1f0);
    KT_EXPECT_EQ(v[1], 0x3f6);
    const char* const kw[] = {"none", "noprobe", nullptr};
    // A keyword match returns its index as -(index + 1): "noprobe" is at index 1, so -2. That
    // keeps keywords apart from 0, no match, and from the positive counts of parsed numbers.
    KT_EXPECT_EQ(ide_match_parm("=noprobe", kw, v, 3), -2);
    // Four numbers for three places are refused as a whole rather than cut to the first three.
    KT_EXPECT_EQ(ide_match_parm("=1,2,3,4", nullptr, v, 3), 0);
    KT_EXPECT_EQ(ide_match_parm("noequals", kw, v, 3), 0);

    // ide_setup works on the live interface table, so the first two entries are saved here and put
    // back at the end. A word added below that changes another interface needs a larger copy.
    hwif saved[2];
    memcpy(saved, ide_hwifs, sizeof saved);
    // taken is 1 for a word the IDE code claims, even when its value is bad and only a message
    // results. It is 0 for a word that belongs to someone else, and then nothing may be logged.
    struct { const char* word; int taken; const char* message; } words[] = {
        {"hd=foo", 0, nullptr},
        {"other", 0, nullptr},
        {"hdq=cdrom", 1, " -- BAD OPTION"},
        {"hdb=5", 1, " -- BAD OPTION"},
        {"idebus=19", 1, " -- BAD BUS SPEED! Expected value from 20 to 66"},
        {"ide1=qd65xx", 1, "-- NOT SUPPORTED ON ide1"},
        {"ide0=qd65xx", 1, " -- SUPPORT NOT CONFIGURED IN THIS KERNEL"},
        {"ide1=nohighio", 1, "-- NOT SUPPORTED ON ide1"},
    };
    for (auto& w : words) {
        // ide_setup gets a writable copy. A word in the table must fit into 32 bytes with its
        // terminating zero.
        char word[32];
        strcpy(word, w.word);
        u32 mark = log_mark();
        KT_EXPECT_EQ(ide_setup(word), w.taken);
        log_text_since(mark, log_buf, sizeof log_buf);
        if (w.message) KT_EXPECT(strstr(log_buf, w.message));
        if (!w.taken) KT_EXPECT_EQ(log_buf[0], 0);
    }
    char geometry[] = "hdb=1024,16,63";
    KT_EXPECT_EQ(ide_setup(geometry), 1);
    ide_drive* b = &ide_hwifs[0].drives[1];
    KT_EXPECT(b->present && b->forced_geom);
    KT_EXPECT_EQ(b->cyl, 1024);
    KT_EXPECT_EQ(b->bios_head, 16);
    KT_EXPECT_EQ(b->sect, 63);
    // The refused "idebus=19" above must not have stored its value.
    KT_EXPECT_EQ(idebus_speed, 0);
    memcpy(ide_hwifs, saved, sizeof saved);
}

KTEST(ide_core, fixstring_squeezes_blanks_and_zero_fills) {
    struct { const char* in; const char* out; } cases[] = {
        {"  QEMU   HARDDISK  ", "QEMU HARDDISK"},
        {"ABCDEFGH", "ABCDEFGH"},
        {"        ", ""},
    };
    for (auto& c : cases) {
        u8 field[20];
        memset(field, 'Z', sizeof field);
        // The field length is rounded down to whole 16-bit words: the first input has 19
        // characters, so n is 18 and its last blank is left out.
        int n = int(strlen(c.in)) & ~1;
        memcpy(field, c.in, size_t(n));
        ide_fixstring(field, n, 1);
        // Compared by length because a full field has no terminator: "ABCDEFGH" fills its 8 bytes
        // completely. For the first case the 13 result bytes are followed by zeros at 13 to 17.
        KT_EXPECT(!memcmp(field, c.out, strlen(c.out)));
        for (int i = int(strlen(c.out)); i < n; ++i) KT_EXPECT_EQ(field[i], 0);
    }
}

KTEST(ide_core, transfer_mode_names_and_reduction) {
    KT_EXPECT_STREQ(ide_xfer_name(0x0d), "XFER ERROR");
    KT_EXPECT_STREQ(ide_xfer_name(0x44), "UDMA 4");
    KT_EXPECT_STREQ(ide_dma_action_name(3), "ide_dma_end:");
    KT_EXPECT_STREQ(ide_dma_action_name(15), "unknown");
    // Without CRC errors the mode stays. With some, 0x44 (UDMA 4) drops one step to 0x43 and the
    // count is cleared, so it has to be set again for the next case. 0x22 (multiword DMA 2) goes
    // straight to 0x0c, PIO 4, not to a slower DMA mode.
    ide_drive d = {};
    d.current_speed = 0x44;
    KT_EXPECT_EQ(ide_auto_reduce_xfer(&d), 0x44);
    d.crc_count = 3;
    KT_EXPECT_EQ(ide_auto_reduce_xfer(&d), 0x43);
    KT_EXPECT_EQ(d.crc_count, 0);
    d.crc_count = 1;
    d.current_speed = 0x22;
    KT_EXPECT_EQ(ide_auto_reduce_xfer(&d), 0x0c);
}

KTEST(ide_core, settings_sorted_bounded_and_typed) {
    ide_fixture f;
    ide_drive* d = f.drive();
    ide_add_generic_settings(d);
    const char* prev = "";
    int n = 0;
    for (ide_setting* s = d->settings; s; s = s->next, ++n) {
        KT_EXPECT(strcmp(prev, s->name) <= 0);
        prev = s->name;
    }
    // Adding or removing a generic setting changes this count.
    KT_EXPECT_EQ(n, 11);
    // Reading pio_mode gives -22 (EINVAL). Writing 3 to it below gives -38 (ENOSYS), which tells a
    // missing operation apart from a value out of range, such as 2 for unmaskirq.
    KT_EXPECT_EQ(ide_setting_read(d, ide_setting_by_name(d, "pio_mode")), -22);
    KT_EXPECT_EQ(ide_setting_write(d, ide_setting_by_name(d, "unmaskirq"), 2), -22);
    KT_EXPECT_EQ(ide_setting_write(d, ide_setting_by_name(d, "pio_mode"), 3), -38);
    KT_EXPECT_EQ(ide_setting_write(d, ide_setting_by_name(d, "unmaskirq"), 1), 0);
    KT_EXPECT_EQ(d->unmask, 1);
    KT_EXPECT(ide_setting_by_ioctl(d, HDIO_GET_32BIT) == ide_setting_by_name(d, "io_32bit"));
    // The newest of two equal names wins.
    static u8 other = 7;
    // The generic settings already hold a "slow", so two exist from here on. The setting keeps a
    // pointer to other, so that variable has to outlive the list entry.
    ide_add_setting(d, "slow", SETTING_RW, -1, -1, TYPE_BYTE, 0, 9, 1, 1, &other, nullptr);
    KT_EXPECT_EQ(ide_setting_read(d, ide_setting_by_name(d, "slow")), 7);
    // The first call takes the newest "slow" off and the second the generic one, after which the
    // lookup finds none.
    ide_remove_setting(d, "slow");
    ide_remove_setting(d, "slow");
    KT_EXPECT(ide_setting_by_name(d, "slow") == nullptr);
    while (d->settings) ide_remove_setting(d, d->settings->name);
}

KTEST(ide_core, ontrack_geometry_by_capacity) {
    ide_fixture f;
    ide_subdriver sub = {};
    sub.capacity = capacity_of;
    f.drive()->driver = &sub;
    // Cylinders are the capacity divided by heads * 63, rounded down: 16777216 / (255 * 63) is
    // 1044 and 1024000 / (16 * 63) is 1015. A head count of 0 leaves the choice to the function;
    // the 64 asked for in the last case is kept and gives 253.
    struct { unsigned long total; int heads; unsigned c, h; } cases[] = {
        {16777216, 0, 1044, 255}, {1024000, 0, 1015, 16}, {1024000, 64, 253, 64},
    };
    for (auto& c : cases) {
        fixed_capacity = c.total;
        unsigned cyl, heads, sect;
        ide_ontrack_geometry(f.drive(), c.heads, &cyl, &heads, &sect);
        KT_EXPECT_EQ(cyl, c.c);
        KT_EXPECT_EQ(heads, c.h);
        KT_EXPECT_EQ(sect, 63);
    }
}

KTEST(ide_core, flashcard_needs_a_removable_drive) {
    ide_drive d = {};
    u16 id[256] = {};
    // Word 27 is where the 40-byte model name starts in the identify data. The removable flag
    // stays set from here to the end, so the last two checks depend on the identify data alone.
    d.id = id;
    memcpy(&id[27], "SunDisk SDCFB-64", 16);
    KT_EXPECT_EQ(drive_is_flashcard(&d), 0);
    d.removable = 1;
    KT_EXPECT_EQ(drive_is_flashcard(&d), 1);
    memcpy(&id[27], "QUANTUM FIREBALL", 16);
    KT_EXPECT_EQ(drive_is_flashcard(&d), 0);
    // Word 0 decides by itself here: the model name is still the one just refused.
    id[0] = 0x848a;
    KT_EXPECT_EQ(drive_is_flashcard(&d), 1);
}

KTEST(ide_core, records_never_probed_and_lookups) {
    // Interfaces without a board keep their defaults.
    hwif* h = &ide_hwifs[7];
    KT_EXPECT_EQ(h->major, 89);
    KT_EXPECT_STREQ(h->name, "ide7");
    // The second drive of an interface has the device bit 0x10 added to 0xa0. Its letter counts
    // two drives per interface: 7 * 2 + 1 is 15, and 'a' + 15 is 'p'.
    KT_EXPECT_EQ(h->drives[1].select, 0xb0);
    KT_EXPECT_EQ(h->drives[1].ctl, 8);
    KT_EXPECT_EQ(h->drives[1].present, 0);
    KT_EXPECT_EQ(h->drives[1].special, SPECIAL_SET_GEOMETRY | SPECIAL_RECALIBRATE);
    KT_EXPECT(h->drives[1].name[2] == 'p');
    // A drive has 64 minors, so minor 130 would be in a third drive (130 / 64 is 2), and an
    // interface has two. The lookup after it names a drive that is not present.
    KT_EXPECT(get_info_ptr(make_dev(3, 130)) == nullptr);
    KT_EXPECT(get_info_ptr(make_dev(89, 0)) == nullptr);
}

// A setting without an ioctl stores -1 there; ioctl number 0xffffffff must not reach it.
KTEST(ide_core, ioctl_minus_one_is_no_setting) {
    ide_fixture f;
    ide_drive* d = f.drive();
    ide_add_generic_settings(d);
    // Proves that a setting with -1 exists; without one the lookup below would find nothing
    // whatever the code did.
    KT_EXPECT(ide_setting_by_name(d, "slow") && ide_setting_by_name(d, "slow")->read_ioctl == -1);
    KT_EXPECT(ide_setting_by_ioctl(d, -1) == nullptr);
    KT_EXPECT(ide_setting_by_ioctl(d, HDIO_GET_32BIT) == ide_setting_by_name(d, "io_32bit"));
    while (d->settings) ide_remove_setting(d, d->settings->name);
}

// A device may fill the model field with 40 non-blank bytes and no zero: the search stays
// inside the field however the bytes beyond it read.
KTEST(ide_core, unterminated_model_search_stays_in_the_field) {
    static u16 id[256];
    memset(id, 'Z', sizeof id);
    char* model = reinterpret_cast<char*>(&id[27]);
    const char* word = "E X A B Y T E N E S T";
    // The word has 21 characters: 10 fill the field's last bytes, 30 to 39, and 11 lie beyond it.
    // A search that runs on until a zero byte would find the whole word.
    memcpy(model + 30, word, 10);   // the word starts in the field and runs past its end
    memcpy(model + 40, word + 10, strlen(word) - 10);
    KT_EXPECT(!ide_id_model_has(id, word));
    KT_EXPECT(ide_id_model_has(id, "ZZZ"));
    // The same word at bytes 5 to 25 lies wholly inside the field and must be found, so the miss
    // above was due to the field's end.
    memcpy(model + 5, word, strlen(word));
    KT_EXPECT(ide_id_model_has(id, word));
    KT_EXPECT(!ide_id_model_has(id, "CD-ROM"));
}

// Option values are ints: digits past 31 bits make no value rather than a wrapped one.
KTEST(ide_core, option_values_past_31_bits_are_refused) {
    int v[3];
    struct { const char* text; int result; int first; } cases[] = {
        {"=2147483647", 1, 0x7fffffff},
        {"=2147483648", 0, 0},
        {"=99999999999,16,63", 0, 0},
        {"=0x7fffffff", 1, 0x7fffffff},
        {"=0x100000000", 0, 0},
        {"=0x80000000", 0, 0},
    };
    for (auto& c : cases) {
        // Cleared so that a value left by an earlier case cannot satisfy the check.
        v[0] = 0;
        KT_EXPECT_EQ(ide_match_parm(c.text, nullptr, v, 3), c.result);
        if (c.result) KT_EXPECT_EQ(v[0], c.first);
    }
    hwif saved[2];
    memcpy(saved, ide_hwifs, sizeof saved);
    // 4294967296 is 2^32 and would wrap to 0 in 32 bits. The two good numbers after it do not save
    // the option, and no geometry may be forced on the drive.
    char word[] = "hdb=4294967296,16,63";
    u32 mark = log_mark();
    KT_EXPECT_EQ(ide_setup(word), 1);
    log_text_since(mark, log_buf, sizeof log_buf);
    KT_EXPECT(strstr(log_buf, " -- BAD OPTION"));
    KT_EXPECT(!ide_hwifs[0].drives[1].forced_geom);
    memcpy(ide_hwifs, saved, sizeof saved);
}
