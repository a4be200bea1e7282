// The uniform CD-ROM layer on a drive whose driver is a table of counters, and the ATAPI
// driver's tables and conversions that need no drive: sense texts, addresses, TOC replies.
#include <tavek/ktest.h>
#include <tavek/cdrom.h>
#include <tavek/string.h>
#include <tavek/inode.h>
#include <tavek/file_table.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include "tests/sys/ktest/sys_fixture.h"
#include "drivers/ide/cd_internal.h"

namespace {

// The driver behind the test drive: what it was asked, and what it answers.
struct fake_drive {
    int opens, releases, locks, unlocks, ejects, closes, audio_calls, packets;
    int status;                 // drive_status answer
    int changed;                // media_changed answer, cleared when asked
    u8 last_command[12];
    u8 reply[64];               // copied into a packet's buffer
    int reply_length;
    int packet_result;
    cdrom_tochdr header;
    cdrom_tocentry entries[4];  // tracks header.first_track.., control per entry
};
// Both callbacks and tests work on this one record, and constructing a layer_fixture zeroes it.
// Set answers after the last fixture of a test is built. With two fixtures alive the counters add
// up the calls of both drives.
fake_drive fd;

// The comma form counts the call and then returns 0, so the layer sees success; the other counting
// callbacks use it too.
int f_open(cdrom_device*, int) { return ++fd.opens, 0; }
void f_release(cdrom_device*) { ++fd.releases; }
int f_status(cdrom_device*, int) { return fd.status; }
// The answer is handed over once and then cleared. If a second asker still hears of the change,
// the layer itself must have remembered it.
int f_changed(cdrom_device*, int) {
    int c = fd.changed;
    fd.changed = 0;
    return c;
}
int f_tray(cdrom_device*, int position) { return (position ? ++fd.ejects : ++fd.closes), 0; }
int f_lock(cdrom_device*, int lock) { return (lock ? ++fd.locks : ++fd.unlocks), 0; }
int f_audio(cdrom_device*, unsigned cmd, void* arg) {
    // Counted before the command is looked at, so an unchanged audio_calls proves that the layer
    // turned a request down without reaching the driver.
    ++fd.audio_calls;
    if (cmd == CDROM_READ_TOC_HEADER) {
        *static_cast<cdrom_tochdr*>(arg) = fd.header;
        return 0;
    }
    if (cmd == CDROM_READ_TOC_ENTRY) {
        auto* e = static_cast<cdrom_tocentry*>(arg);
        // Entries are indexed from the first track, and the lead-out sits just after the last one.
        // With header {1, 2}, tracks 1 and 2 give 0 and 1, and CDROM_LEADOUT gives 2 - 1 + 1 = 2.
        int i = e->track - fd.header.first_track;
        if (e->track == CDROM_LEADOUT) i = fd.header.last_track - fd.header.first_track + 1;
        // The table has four entries, so at most three tracks and the lead-out can be described; a
        // track outside it gets an error and not a read past the array.
        if (i < 0 || i > 3) return -EINVAL;
        e->adr_ctrl = fd.entries[i].adr_ctrl;
        // A zero format in the table keeps the format the layer asked with. A nonzero one replaces
        // it, which is how the disc status test feeds in 0x10 and 0x20.
        e->format = fd.entries[i].format ? fd.entries[i].format : e->format;
        e->addr = fd.entries[i].addr;
        return 0;
    }
    return 0;
}
int f_packet(cdrom_device*, cdrom_packet* pc) {
    ++fd.packets;
    memcpy(fd.last_command, pc->command, 12);
    if (pc->buffer && pc->data_direction == CGC_DATA_READ) {
        // The shorter of the two lengths wins: a small caller buffer is not overrun, and a short
        // reply leaves the rest of the buffer as the layer prepared it.
        u32 n = pc->buffer_length < u32(fd.reply_length) ? pc->buffer_length : u32(fd.reply_length);
        memcpy(pc->buffer, fd.reply, n);
    }
    return fd.packet_result;
}

// Builds a driver that claims the low eighteen capability bits while several of its slots stay
// null. Registration then has to drop the claims that no function backs. Without packets,
// generic_packet is one of the null slots.
cdrom_device_ops make_ops(bool packets) {
    cdrom_device_ops o = {};
    o.open = f_open;
    o.release = f_release;
    o.drive_status = f_status;
    o.media_changed = f_changed;
    o.tray_move = f_tray;
    o.lock_door = f_lock;
    o.audio_ioctl = f_audio;
    o.capability = 0x3ffff;
    if (packets) o.generic_packet = f_packet;
    return o;
}

constexpr u16 TEST_DEV = 0xfa00;  // a major nobody else has

// A drive ready to be registered, but not registered: each test calls register_cdrom itself, so it
// can first change the operations, slot count, device number or global settings that registration
// reads.
struct layer_fixture {
    credentials_guard creds;
    cdrom_device_ops ops;
    cdrom_device cdi;
    inode ino;
    file fil;
    // Holds the five global settings in a fixed index order that the constructor and destructor
    // must agree on. When two fixtures are in scope, the later one is destroyed first, so the
    // earlier one puts the original values back last.
    int saved[5];

    explicit layer_fixture(bool packets = false, u32 mask = 0) {
        memset(&fd, 0, sizeof fd);
        fd.status = DRIVE_DISC_OK;
        // The default disc has a single track, number 1. Bit 0x4 of its control nibble marks it as
        // data, so a plain data open finds what it needs.
        fd.header = {1, 1};
        fd.entries[0].adr_ctrl = 0x14;  // data
        saved[0] = cdrom_autoclose, saved[1] = cdrom_autoeject, saved[2] = cdrom_lock;
        saved[3] = cdrom_check_media, saved[4] = cdrom_debug;
        // The table is a member and not shared because register_cdrom clears bits in its
        // capability field; a shared one would carry one test's trimming into the next.
        ops = make_ops(packets);
        memset(&cdi, 0, sizeof cdi);
        cdi.operations = &ops;
        cdi.device_number = TEST_DEV;
        cdi.capability_mask = mask;
        cdi.slot_count = 1;
        memcpy(cdi.name, "tcd0", 5);
        memset(&ino, 0, sizeof ino);
        ino.i_rdev = TEST_DEV;
        memset(&fil, 0, sizeof fil);
        fil.f_mode = FMODE_READ;
    }
    ~layer_fixture() {
        // The layer keeps a pointer to cdi, which is about to go out of scope, so it must be taken
        // off the list here. A test that has already unregistered the drive gets an error code
        // that is ignored.
        unregister_cdrom(&cdi);
        cdrom_autoclose = saved[0], cdrom_autoeject = saved[1], cdrom_lock = saved[2];
        cdrom_check_media = saved[3], cdrom_debug = saved[4];
    }
    // Integer arguments come here, while pointers pick the template below, which casts them to the
    // unsigned long that cdrom_ioctl takes.
    int ioctl(unsigned cmd, unsigned long arg) { return cdrom_ioctl(&ino, &fil, cmd, arg); }
    template <typename T> int ioctl(unsigned cmd, T* arg) {
        return cdrom_ioctl(&ino, &fil, cmd, reinterpret_cast<unsigned long>(arg));
    }
};

}  // namespace

KTEST(cdrom, register_trims_capabilities_of_empty_slots_and_sets_options) {
    layer_fixture f;
    // One null tray_move has to take away both the open-tray and the close-tray capability, since
    // the same callback serves the two directions.
    f.ops.tray_move = nullptr;
    f.ops.get_mcn = nullptr;
    // These globals are set before registration because the drive's options are derived from them
    // at that moment; a later change needs cdrom_apply_settings.
    cdrom_autoclose = 1, cdrom_autoeject = 1, cdrom_lock = 1, cdrom_check_media = 0;
    KT_EXPECT_EQ(register_cdrom(&f.cdi), 0);
    KT_EXPECT_EQ(f.ops.capability & (CDC_CAN_CLOSE_TRAY | CDC_CAN_OPEN_TRAY | CDC_CAN_READ_MCN), 0);
    KT_EXPECT(f.ops.capability & CDC_CAN_LOCK_TRAY);
    // No tray movement: neither autoclose nor autoeject.
    KT_EXPECT_EQ(f.cdi.options, CDO_NONBLOCK_OPEN | CDO_LOCK);
    // The fixture zeroed cdi, so the -1 was written by registration.
    KT_EXPECT_EQ(f.cdi.unit_number, -1);
    KT_EXPECT(cdrom_find_device(TEST_DEV) == &f.cdi);
    // An empty operations table lacks even the basic callbacks, and registration refuses it with
    // -2.
    cdrom_device_ops bare = {};
    cdrom_device other = f.cdi;
    other.operations = &bare;
    KT_EXPECT_EQ(register_cdrom(&other), -2);
    // The table is still the empty one, so getting -1 here and not -2 shows that the device number
    // is judged before the operations.
    other.device_number = 0xff00;
    KT_EXPECT_EQ(register_cdrom(&other), -1);
    KT_EXPECT_EQ(unregister_cdrom(&f.cdi), 0);
    // The drive is already off the list, and a second removal reports that with -2 and does no
    // harm. The fixture's destructor relies on this.
    KT_EXPECT_EQ(unregister_cdrom(&f.cdi), -2);
}

KTEST(cdrom, opens_lock_once_and_the_last_release_unlocks_and_ejects) {
    layer_fixture f;
    cdrom_autoeject = 1;
    register_cdrom(&f.cdi);
    KT_EXPECT_EQ(cdrom_open(&f.ino, &f.fil), 0);
    KT_EXPECT_EQ(cdrom_open(&f.ino, &f.fil), 0);
    KT_EXPECT_EQ(f.cdi.use_count, 2);
    // Both opens call the driver's lock, but the unlock waits until the use count falls to zero,
    // as the two releases below show.
    KT_EXPECT_EQ(fd.locks, 2);
    // With two users on the drive an eject would pull the disc from under the other one, so it is
    // refused even though nobody asked for a door hold.
    KT_EXPECT_EQ(f.ioctl(CDROMEJECT, 0ul), -EBUSY);
    cdrom_release(&f.ino, &f.fil);
    KT_EXPECT_EQ(fd.unlocks, 0);
    KT_EXPECT_EQ(fd.ejects, 0);
    cdrom_release(&f.ino, &f.fil);
    KT_EXPECT_EQ(fd.unlocks, 1);
    KT_EXPECT_EQ(fd.ejects, 1);
    // Unlocking and ejecting belong to the last release, whereas the driver's own release runs for
    // both.
    KT_EXPECT_EQ(fd.releases, 2);
    // An O_NONBLOCK open opens without looking at the disc and never ejects.
    fd.status = DRIVE_NO_DISC;
    f.fil.f_flags = O_NONBLOCK;
    KT_EXPECT_EQ(cdrom_open(&f.ino, &f.fil), 0);
    cdrom_release(&f.ino, &f.fil);
    // Still 1 from the eject above: autoeject is on, yet this last release did not add another.
    KT_EXPECT_EQ(fd.ejects, 1);
}

KTEST(cdrom, data_open_rules_for_tray_disc_and_tracks) {
    struct {
        int status;
        int autoclose;
        u8 control;  // of the only track
        int check_type;
        int want;
    } cases[] = {
        {DRIVE_DISC_OK, 1, 0x4, 0, 0},
        {DRIVE_TRAY_OPEN, 0, 0x4, 0, -ENOMEDIUM},
        {DRIVE_NO_DISC, 1, 0x4, 0, -ENOMEDIUM},
        {DRIVE_NOT_READY, 1, 0x4, 0, -ENOMEDIUM},
        {DRIVE_DISC_OK, 1, 0x0, 1, -EMEDIUMTYPE},
        {DRIVE_DISC_OK, 1, 0x0, 0, 0},
    };
    for (auto& c : cases) {
        // The fixture is built inside the loop, so each case starts with zeroed counters, a zero
        // use count and its own registration.
        layer_fixture f;
        cdrom_autoclose = c.autoclose;
        cdrom_check_media = c.check_type;
        register_cdrom(&f.cdi);
        fd.status = c.status;
        fd.entries[0].adr_ctrl = c.control;
        KT_EXPECT_EQ(cdrom_open(&f.ino, &f.fil), c.want);
        // A refused open must give back the use it took; a leftover count would keep the drive
        // looking busy to later ejects and releases.
        KT_EXPECT_EQ(f.cdi.use_count, c.want ? 0 : 1);
        // A failed open leaves the door unlocked and never calls release.
        if (c.want) KT_EXPECT_EQ(fd.locks, 0);
        // A refused open holds no use of the drive, so a release is paired with a successful one
        // alone.
        if (!c.want) cdrom_release(&f.ino, &f.fil);
    }
    layer_fixture f;
    register_cdrom(&f.cdi);
    f.fil.f_mode = FMODE_WRITE;
    // With DVD-RAM writing masked out the drive cannot be written, so an open for writing is
    // refused as read-only.
    f.cdi.capability_mask = CDC_CAN_WRITE_DVDRAM;
    KT_EXPECT_EQ(cdrom_open(&f.ino, &f.fil), -EROFS);
}

KTEST(cdrom, media_change_is_told_once_to_each_queue) {
    layer_fixture f;
    register_cdrom(&f.cdi);
    fd.changed = 1;
    // The driver reports the change once, yet both the block layer's call and the ioctl must learn
    // of it. Each has its own pending mark, and reading one leaves the other set: the answers are
    // 1, 0 and then again 1, 0.
    KT_EXPECT_EQ(cdrom_media_changed(TEST_DEV), 1);
    KT_EXPECT_EQ(cdrom_media_changed(TEST_DEV), 0);
    KT_EXPECT_EQ(f.ioctl(CDROM_MEDIA_CHANGED, u32(SLOT_CURRENT)), 1);
    KT_EXPECT_EQ(f.ioctl(CDROM_MEDIA_CHANGED, u32(SLOT_CURRENT)), 0);
    // No drive is registered under this number, and the answer is "not changed" and not an error
    // code.
    KT_EXPECT_EQ(cdrom_media_changed(0xf900), 0);
}

// CDROM_MEDIA_CHANGED on a changer reads the slot's byte of a mechanism status of exactly
// slot_count entries: the first slot past them is refused, never read past the reply.
KTEST(cdrom, media_changed_of_a_slot_stops_at_the_last_slot) {
    static const int slot_counts[] = {3, 4};
    for (int slots : slot_counts) {
        layer_fixture f(true);
        f.cdi.slot_count = slots;
        register_cdrom(&f.cdi);
        memset(fd.reply, 0, sizeof fd.reply);
        fd.reply_length = sizeof fd.reply;
        // Byte 5 of the reply carries the number of slots, matching slot_count.
        fd.reply[5] = u8(slots);
        // Slot entries are four bytes long and start at offset 8; the low bit of the first byte
        // says "changed". With 3 slots the mark lands at 8 + 4 * 2 = 16. Twelve entries are
        // written, up to offset 52 of the 64-byte reply, so data does exist past the last slot and
        // the refusals below come from the slot check.
        for (int s = 0; s < 12; ++s) fd.reply[8 + 4 * s] = s == slots - 1 ? 1 : 0;
        KT_EXPECT_EQ(f.ioctl(CDROM_MEDIA_CHANGED, u32(slots - 1)), 1);
        KT_EXPECT_EQ(f.ioctl(CDROM_MEDIA_CHANGED, 0ul), 0);
        int packets = fd.packets;
        KT_EXPECT_EQ(f.ioctl(CDROM_MEDIA_CHANGED, u32(slots)), -EINVAL);
        KT_EXPECT_EQ(f.ioctl(CDROM_MEDIA_CHANGED, 255ul), -EINVAL);
        // The two refused slots sent no packet: the number is checked before the drive is asked
        // for its status.
        KT_EXPECT_EQ(fd.packets, packets);
    }
}

// BLANK, FORMAT UNIT and RESERVE TRACK used to get 10 s more at every expiry, for ever.
KTEST(cdrom, long_commands_have_an_overall_deadline) {
    static hwgroup group;
    static hwif interface;
    static ide_drive drive;
    static cd_drive_info info;
    static blkdev_request rq;
    static atapi_packet pc;
    memset(&group, 0, sizeof group);
    memset(&drive, 0, sizeof drive);
    memset(&info, 0, sizeof info);
    memset(&rq, 0, sizeof rq);
    memset(&pc, 0, sizeof pc);
    // The expiry handler is given the drive alone. It reaches the running packet through the
    // interface, its group, the current request and that request's buffer, and the start time
    // through driver_data, so all these links must be set.
    interface.group = &group;
    drive.hwif = &interface;
    drive.driver_data = &info;
    group.rq = &rq;
    rq.command = CD_PACKET_REQUEST;
    rq.buffer = reinterpret_cast<char*>(&pc);
    static const u8 long_ones[] = {0x04, 0x53, 0xa1};
    for (u8 op : long_ones) {
        pc.command[0] = op;
        info.packet_sent = jiffies;
        KT_EXPECT_EQ(cd_timer_expiry(&drive), WAIT_CMD);
        // One second short of the limit, so another WAIT_CMD is granted. The HZ of slack keeps a
        // tick that passes between the two lines from pushing the command over the limit.
        info.packet_sent = jiffies - CD_LONG_COMMAND_TICKS + HZ;
        KT_EXPECT_EQ(cd_timer_expiry(&drive), WAIT_CMD);
        // One tick past the limit: zero means no further extension, and the command is left to
        // time out.
        info.packet_sent = jiffies - CD_LONG_COMMAND_TICKS - 1;
        KT_EXPECT_EQ(cd_timer_expiry(&drive), 0ul);
    }
    pc.command[0] = 0x28;  // anything else goes the time-out road at once
    info.packet_sent = jiffies;
    KT_EXPECT_EQ(cd_timer_expiry(&drive), 0ul);
}

// The door hold used to be one word for every drive: a lock on one refused the eject of another.
KTEST(cdrom, a_door_held_locked_holds_only_its_own_drive) {
    layer_fixture a, b;
    // Both fixtures start with the same device number and name, so the second must be given its
    // own before it is registered, or lookups could not tell the drives apart.
    b.cdi.device_number = TEST_DEV + 1;
    b.ino.i_rdev = TEST_DEV + 1;
    memcpy(b.cdi.name, "tcd1", 5);
    KT_EXPECT_EQ(register_cdrom(&a.cdi), 0);
    KT_EXPECT_EQ(register_cdrom(&b.cdi), 0);
    KT_EXPECT_EQ(cdrom_open(&a.ino, &a.fil), 0);
    KT_EXPECT_EQ(cdrom_open(&b.ino, &b.fil), 0);
    KT_EXPECT_EQ(a.ioctl(CDROM_DOOR_LOCK, 1ul), 0);
    KT_EXPECT_EQ(a.ioctl(CDROMEJECT, 0ul), -EBUSY);
    // The counters are shared by both drives, so the eject on the second drive is measured as a
    // difference from here.
    int ejects = fd.ejects;
    KT_EXPECT_EQ(b.ioctl(CDROMEJECT, 0ul), 0);
    KT_EXPECT_EQ(fd.ejects, ejects + 1);
    KT_EXPECT_EQ(a.ioctl(CDROM_DOOR_LOCK, 0ul), 0);
    cdrom_release(&b.ino, &b.fil);
    cdrom_release(&a.ino, &a.fil);
}

KTEST(cdrom, option_and_door_ioctls) {
    layer_fixture f(false, CDC_CAN_CLOSE_TRAY);
    register_cdrom(&f.cdi);
    u32 options = f.cdi.options;
    // Setting no bits changes nothing and returns the present options, which makes this a way to
    // read them.
    KT_EXPECT_EQ(f.ioctl(CDROM_SET_OPTIONS, 0ul), int(options));
    // Closing the tray is masked out for this drive, so the option that depends on it is refused,
    // as is CDROMCLOSETRAY below.
    KT_EXPECT_EQ(f.ioctl(CDROM_SET_OPTIONS, u32(CDO_AUTOCLOSE)), -ENOSYS);
    KT_EXPECT_EQ(f.ioctl(CDROM_SET_OPTIONS, u32(CDO_CHECK_TYPE)), int(options | CDO_CHECK_TYPE));
    KT_EXPECT_EQ(f.ioctl(CDROM_CLEAR_OPTIONS, u32(CDO_CHECK_TYPE | CDO_LOCK)),
                 int(options & ~CDO_LOCK));
    KT_EXPECT_EQ(f.ioctl(CDROMCLOSETRAY, 0ul), -ENOSYS);
    // CDO_LOCK was cleared above, so the refusals that follow come from the hold taken with
    // CDROM_DOOR_LOCK and not from the open.
    cdrom_open(&f.ino, &f.fil);
    KT_EXPECT_EQ(f.ioctl(CDROM_DOOR_LOCK, 1ul), 0);
    KT_EXPECT_EQ(f.ioctl(CDROMEJECT, 0ul), -EBUSY);
    KT_EXPECT_EQ(f.ioctl(CDROMEJECT_SW, 1ul), -EBUSY);
    KT_EXPECT_EQ(f.ioctl(CDROM_DOOR_LOCK, 0ul), 0);
    KT_EXPECT_EQ(f.ioctl(CDROMEJECT, 0ul), 0);
    KT_EXPECT_EQ(fd.ejects, 1);
    current->caps_effective = 0;
    KT_EXPECT_EQ(f.ioctl(CDROM_RESET, 0ul), -EACCES);
    // The mask is taken out of the reported capabilities, and unlike the reset this query still
    // works with no capabilities in effect.
    KT_EXPECT_EQ(f.ioctl(CDROM_GET_CAPABILITY, 0ul), int(f.ops.capability & ~CDC_CAN_CLOSE_TRAY));
    cdrom_release(&f.ino, &f.fil);
}

KTEST(cdrom, toc_entry_format_is_checked_and_lba_converted) {
    layer_fixture f;
    register_cdrom(&f.cdi);
    // 0:02:16 is 2 * 75 + 16 = 166 frames, less the 150 frames before address 0, which makes LBA
    // 16.
    fd.entries[0].addr.msf = {0, 2, 16, 0};
    cdrom_tocentry e = {};
    e.track = 1;
    e.format = 3;
    KT_EXPECT_EQ(f.ioctl(CDROM_READ_TOC_ENTRY, &e), -EINVAL);
    // The bad format was caught in the layer, before the driver was called.
    KT_EXPECT_EQ(fd.audio_calls, 0);
    e.format = ADDR_LBA;
    KT_EXPECT_EQ(f.ioctl(CDROM_READ_TOC_ENTRY, &e), 0);
    KT_EXPECT_EQ(e.format, ADDR_LBA);
    // The fake stores minutes, seconds and frames whatever format it is asked for. The result is
    // 16 only if the layer asks in MSF and converts back to the format the caller wanted.
    KT_EXPECT_EQ(e.addr.lba, 16);
}

KTEST(cdrom, disc_status_by_track_kinds) {
    // Control and format of track 1, then of track 2. Control bit 0x4 separates data from audio,
    // and one of each makes the disc mixed. Among data tracks, format 0x10 means XA form 2 and
    // 0x20 form 1; the fourth row shows that one XA track is enough.
    struct {
        u8 c0, f0, c1, f1;
        int want;
    } cases[] = {
        {0x0, 0, 0x4, 0, DISC_MIXED},
        {0x0, 0, 0x0, 0, DISC_AUDIO},
        {0x4, 0x10, 0x4, 0x10, DISC_XA_FORM2},
        {0x4, 0x20, 0x4, 0, DISC_XA_FORM1},
        {0x4, 0, 0x4, 0, DISC_DATA},
    };
    for (auto& c : cases) {
        layer_fixture f;
        register_cdrom(&f.cdi);
        fd.header = {1, 2};
        fd.entries[0].adr_ctrl = c.c0, fd.entries[0].format = c.f0;
        fd.entries[1].adr_ctrl = c.c1, fd.entries[1].format = c.f1;
        KT_EXPECT_EQ(f.ioctl(CDROM_DISC_STATUS, 0ul), c.want);
    }
}

KTEST(cdrom, packet_ioctls_refuse_bad_arguments_before_the_drive) {
    layer_fixture f(true);
    register_cdrom(&f.cdi);
    current->caps_effective = 1ul << CAP_SYS_RAWIO;
    u8 data[16];
    cdrom_packet pc = {};
    pc.buffer = data;
    pc.buffer_length = sizeof data;
    // Each refusal below changes one field and keeps the others acceptable, so it is clear which
    // check answered.
    pc.data_direction = CGC_DATA_UNKNOWN;
    KT_EXPECT_EQ(f.ioctl(CDROM_SEND_PACKET, &pc), -EINVAL);
    pc.data_direction = CGC_DATA_READ;
    pc.buffer_length = 131072;
    KT_EXPECT_EQ(f.ioctl(CDROM_SEND_PACKET, &pc), -EINVAL);
    // A data phase without a buffer.
    pc.buffer_length = 16;
    pc.buffer = nullptr;
    KT_EXPECT_EQ(f.ioctl(CDROM_SEND_PACKET, &pc), -EINVAL);
    // None of the three bad packets reached the driver.
    KT_EXPECT_EQ(fd.packets, 0);
    pc.buffer = data;
    memcpy(fd.reply, "0123456789abcdef", 16);
    fd.reply_length = 16;
    pc.command[0] = 0x12;
    KT_EXPECT_EQ(f.ioctl(CDROM_SEND_PACKET, &pc), 0);
    KT_EXPECT(!memcmp(data, "0123456789abcdef", 16));
    // Without the raw-I/O capability, only a writer may send packets.
    current->caps_effective = 0;
    // The file is open for reading only, so the writer's exception does not apply, and the packet
    // that passed a moment ago is refused.
    KT_EXPECT_EQ(f.ioctl(CDROM_SEND_PACKET, &pc), -EPERM);

    u8 dvd[DVD_STRUCT_SIZE] = {};
    dvd[0] = 0;
    dvd[1] = 4;
    KT_EXPECT_EQ(f.ioctl(DVD_READ_STRUCT, dvd), -EINVAL);
    dvd[0] = 9;
    // Byte 1 goes back to 0, so the second refusal is due to the 9 in byte 0 alone.
    dvd[1] = 0;
    KT_EXPECT_EQ(f.ioctl(DVD_READ_STRUCT, dvd), -EINVAL);

    // A frame count whose byte size wraps in 32 bits.
    cdrom_read_audio ra = {};
    ra.addr_format = ADDR_LBA;
    ra.nframes = 0x1bdd2b;  // x 2352 = 2^32 + 1024
    ra.buf = u32(reinterpret_cast<uintptr_t>(data));
    KT_EXPECT_EQ(f.ioctl(CDROM_READ_AUDIO, &ra), -EINVAL);
    ra.nframes = 0;
    KT_EXPECT_EQ(f.ioctl(CDROM_READ_AUDIO, &ra), -EINVAL);
    ra.addr_format = 3;
    // The frame count is made valid again, which leaves the address format as the one bad field.
    ra.nframes = 1;
    KT_EXPECT_EQ(f.ioctl(CDROM_READ_AUDIO, &ra), -EINVAL);
    // 0:01:74 is 75 + 74 = 149 frames, and less 150 that is address -1.
    cdrom_msf msf = {0, 1, 74, 0, 0, 0};  // before the first frame
    KT_EXPECT_EQ(f.ioctl(CDROM_READ_MODE1, &msf), -EINVAL);
    // The single packet counted is the good one above; every refusal since then happened before
    // the drive was asked.
    KT_EXPECT_EQ(fd.packets, 1);
}

KTEST(cdrom, volume_page_offset_is_bounded_by_the_reply) {
    layer_fixture f(true);
    register_cdrom(&f.cdi);
    cdrom_volctrl vol = {};
    // Mode data length 22: the page at offset 8, volumes at 17, 19, 21, 23.
    memset(fd.reply, 0, sizeof fd.reply);
    // The length does not count its own two bytes, so 22 stands for a 24-byte reply, and the page
    // starts at 22 - 14 = 8.
    fd.reply[1] = 22;
    fd.reply[17] = 0x11, fd.reply[19] = 0x22, fd.reply[21] = 0x33, fd.reply[23] = 0x44;
    fd.reply_length = 24;
    KT_EXPECT_EQ(f.ioctl(CDROMVOLREAD, &vol), 0);
    KT_EXPECT(vol.channel[0] == 0x11 && vol.channel[3] == 0x44);
    // A length byte that puts the page before the buffer, or its end past the reply.
    const u8 lengths[] = {2, 13, 0xf0};
    // By the same sum, 2 puts the page at -12 and 13 puts it at -1, both before the buffer, while
    // 0xf0 puts it at 226, far beyond the 24 bytes that came back.
    for (u8 length : lengths) {
        fd.reply[1] = length;
        KT_EXPECT_EQ(f.ioctl(CDROMVOLREAD, &vol), -EIO);
    }
    // A longer page is read again at its own length, into a buffer that holds it.
    fd.reply[1] = 0x7f;
    KT_EXPECT_EQ(f.ioctl(CDROMVOLREAD, &vol), 0);
    // Byte 8 of the command is the length asked for. The second request must ask for the whole
    // reply, 127 + 2 = 129 bytes, as the first was too short to hold the page.
    KT_EXPECT_EQ(fd.last_command[8], 0x7f + 2);
}

KTEST(cdrom, info_text_has_one_column_per_drive_newest_first) {
    layer_fixture a, b;
    a.cdi.speed = 8;
    memcpy(b.cdi.name, "tcd1", 5);
    b.cdi.device_number = TEST_DEV + 1;
    b.cdi.speed = 24;
    b.cdi.capability_mask = CDC_CAN_PLAY_AUDIO;
    register_cdrom(&a.cdi);
    register_cdrom(&b.cdi);
    char text[1000];
    cdrom_info_text(text, sizeof text);
    KT_EXPECT(strstr(text, "CD-ROM information, Id: cdrom 3.12 2000/10/18\n") == text);
    // The newer drive comes first. The match does not include the end of the line, so drives
    // registered before the test can add columns to the right without upsetting it.
    KT_EXPECT(strstr(text, "\ndrive name:\t\ttcd1\ttcd0") != nullptr);
    KT_EXPECT(strstr(text, "\ndrive speed:\t\t24\t8") != nullptr);
    KT_EXPECT(strstr(text, "\nCan play audio:\t\t0\t1") != nullptr);
    // The text is cut at the buffer, never past it.
    char small[40];
    memset(small, 'x', sizeof small);
    // The function is told 30 although the array has 40 bytes, so the bytes beyond the limit
    // should keep their 'x' and betray an overrun.
    int n = cdrom_info_text(small, 30);
    KT_EXPECT(n < 30 && small[n] == 0 && small[31] == 'x');
    // Settings re-applied to every drive.
    cdrom_autoeject = 1;
    // Options were fixed at registration, so changing the global has no effect on registered
    // drives until this call. One drive is checked for switching on and the other for switching
    // off.
    cdrom_apply_settings();
    KT_EXPECT(a.cdi.options & CDO_AUTOEJECT);
    cdrom_autoeject = 0;
    cdrom_apply_settings();
    KT_EXPECT(!(b.cdi.options & CDO_AUTOEJECT));
    unregister_cdrom(&b.cdi);
}

KTEST(cdrom, address_conversions) {
    cdrom_addr a;
    a.lba = 0;
    u8 format = ADDR_LBA;
    // Address 0 lies two seconds, or 150 frames, into the disc, hence 0:02:00. The format is
    // passed by pointer because the conversion updates it along with the address.
    convert_address_format(&a, &format, ADDR_MSF);
    KT_EXPECT(a.msf.minute == 0 && a.msf.second == 2 && a.msf.frame == 0 && format == ADDR_MSF);
    convert_address_format(&a, &format, ADDR_LBA);
    KT_EXPECT_EQ(a.lba, 0);
    // A minute is 60 * 75 = 4500 frames, so this is 10:07:03 written as a sum, less the 150-frame
    // offset: 45378.
    a.lba = 4500 * 10 + 75 * 7 + 3 - 150;
    format = ADDR_LBA;
    convert_address_format(&a, &format, ADDR_MSF);
    KT_EXPECT(a.msf.minute == 10 && a.msf.second == 7 && a.msf.frame == 3);
    u8 m, s, fr;
    // 449849 + 150 = 449999 frames, which is 99:59:74, the last address that two-digit minutes can
    // express.
    cd_lba_to_msf(449849, &m, &s, &fr);
    KT_EXPECT(m == 99 && s == 59 && fr == 74);
    KT_EXPECT_EQ(cd_msf_to_lba(bcd2bin(0x02), bcd2bin(0x10), bcd2bin(0x05)), (2 * 60 + 10) * 75 + 5 - 150);
}

KTEST(cdrom, toc_reply_is_parsed_into_lba_entries) {
    // The length 34 is two bytes for the first and last track numbers plus four entries of eight;
    // the length field itself is not counted. The entries are tracks 1 to 3 and the lead-out.
    u8 reply[4 + 4 * 8] = {0, 34, 1, 3};
    u8 msf[4][3] = {{0, 2, 0}, {3, 10, 40}, {12, 0, 1}, {20, 30, 0}};
    for (int i = 0; i < 4; ++i) {
        u8* e = reply + 4 + 8 * i;
        e[1] = i == 0 ? 0x14 : 0x10;
        e[2] = u8(i < 3 ? i + 1 : CDROM_LEADOUT);
        e[5] = msf[i][0], e[6] = msf[i][1], e[7] = msf[i][2];
    }
    cd_toc toc = {};
    // The caller passes the number of tracks, 3, and gets 4 back because the lead-out is parsed
    // and counted as well.
    KT_EXPECT_EQ(cd_parse_toc(&toc, 0, reply, 3), 4);
    KT_EXPECT_EQ(toc.entries[0].addr.lba, 0);
    KT_EXPECT_EQ(toc.entries[1].addr.lba, (3 * 60 + 10) * 75 + 40 - 150);
    KT_EXPECT_EQ(toc.entries[3].track, CDROM_LEADOUT);
    KT_EXPECT_EQ(toc.entries[0].adr_ctrl, 0x14);
    // The same addresses from a drive that reports them in BCD.
    u8 bcd[sizeof reply];
    memcpy(bcd, reply, sizeof reply);
    // Just track 2 is rewritten, and only its seconds and frames: 10 becomes 0x10 and 40 becomes
    // 0x40, while minute 3 reads the same either way. The address must come out as before.
    bcd[4 + 8 + 6] = 0x10, bcd[4 + 8 + 7] = 0x40;
    KT_EXPECT_EQ(cd_parse_toc(&toc, toc_addr_bcd, bcd, 3), 4);
    KT_EXPECT_EQ(toc.entries[1].addr.lba, (3 * 60 + 10) * 75 + 40 - 150);
    // More tracks than a disc holds are cut to the table.
    u8* big = static_cast<u8*>(kmalloc(4 + 200 * 8, gfp_kernel));
    memset(big, 0, 4 + 200 * 8);
    // 150 tracks are cut to 99 plus the lead-out. The block holds 200 entries, so even a parser
    // that read all 151 would stay inside it.
    KT_EXPECT_EQ(cd_parse_toc(&toc, 0, big, 150), 100);
    kfree(big);
}

KTEST(cdrom, sense_texts) {
    struct {
        u8 key, asc, ascq;
        const char* want;
    } cases[] = {
        {0x02, 0x3a, 0x00, "Medium not present"},
        {0x06, 0x28, 0x00, "Not ready to ready transition, medium may have changed"},
        {0x05, 0x24, 0x00, "Invalid field in command packet"},
        {0x01, 0x5d, 0xff, "Failure prediction threshold exceeded - False"},
        // Any sense key.
        {0x03, 0x08, 0x01, "Logical unit communication time-out"},
        // Qualifiers 0x80-0xDD are vendor codes: the ASC alone decides.
        {0x02, 0x04, 0x90, "Logical unit not ready - cause not reportable"},
        {0x05, 0x99, 0x00, "(vendor-specific error)"},
        {0x05, 0x7e, 0x00, "(reserved error code)"},
    };
    for (auto& c : cases) KT_EXPECT_STREQ(cd_asc_text(c.key, c.asc, c.ascq), c.want);
    KT_EXPECT_STREQ(cd_sense_key_name(6), "Unit attention");
    KT_EXPECT_STREQ(cd_sense_key_name(9), "(reserved)");
    KT_EXPECT_STREQ(cd_command_name(0x43), "Read Table of Contents");
    KT_EXPECT_STREQ(cd_command_name(0xbe), "Read CD");
    KT_EXPECT_STREQ(cd_command_name(0x00), "Test Unit Ready");
    // What is reported: never quiet packets, no-medium or becoming-ready, nor READ TOC's 05/24.
    atapi_packet pc = {};
    // Fixed-format sense data: the key is the low nibble of byte 2, the additional code is byte 12
    // and its qualifier byte 13. Key 2 with 0x3a is an empty drive, which is not worth a message.
    u8 sense[18] = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3a, 0};
    KT_EXPECT(!cd_log_sense(nullptr, &pc, sense));
    sense[12] = 0x30;
    KT_EXPECT(cd_log_sense(nullptr, &pc, sense));
    pc.quiet = 1;
    KT_EXPECT(!cd_log_sense(nullptr, &pc, sense));
    pc.quiet = 0;
    // Quiet is off again, so what silences this report is the pairing of READ TOC with key 5 and
    // code 0x24.
    pc.command[0] = 0x43;
    sense[2] = 5, sense[12] = 0x24;
    KT_EXPECT(!cd_log_sense(nullptr, &pc, sense));
}
