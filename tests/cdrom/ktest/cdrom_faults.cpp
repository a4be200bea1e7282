// Faults found in the CD-ROM layer and the ATAPI CD-ROM driver, each checked where it lived:
// a refused door unlock, a failed eject that left the door unlocked, a pass-through packet
// that could hold the drive forever, the becoming-ready wait under a pending signal, and
// audio frames handed out of a buffer that was never cleared.
#include <tavek/ktest.h>
#include <tavek/cdrom.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/inode.h>
#include <tavek/file_table.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/timer.h>
#include <tavek/capability.h>
#include "tests/sys/ktest/sys_fixture.h"
#include "drivers/ide/cd_internal.h"

namespace {

int locks, unlocks, lock_result;

int d_open(cdrom_device*, int) { return 0; }
void d_release(cdrom_device*) {}
int d_status(cdrom_device*, int) { return DRIVE_DISC_OK; }
int d_lock(cdrom_device*, int lock) {
    if (lock_result) return lock_result;
    return (lock ? ++locks : ++unlocks), 0;
}
int tray_result, ejects;
int d_tray(cdrom_device*, int position) {
    if (tray_result) return tray_result;
    return ejects += position, 0;
}
s32 packet_timeout;
int d_packet(cdrom_device*, cdrom_packet* pc) { return packet_timeout = pc->timeout, 0; }
int d_audio(cdrom_device*, unsigned cmd, void* arg) {
    if (cmd == CDROM_READ_TOC_HEADER) *static_cast<cdrom_tochdr*>(arg) = {1, 1};
    if (cmd == CDROM_READ_TOC_ENTRY) static_cast<cdrom_tocentry*>(arg)->adr_ctrl = 0x14;
    return 0;
}

constexpr u16 FAULT_DEV = 0xfb00;  // a major nobody else has

struct door_fixture {
    credentials_guard creds;
    cdrom_device_ops ops = {};
    cdrom_device cdi;
    inode ino;
    file fil;
    int saved_lock = cdrom_lock;

    door_fixture() {
        locks = unlocks = lock_result = tray_result = ejects = 0;
        ops.open = d_open;
        ops.release = d_release;
        ops.drive_status = d_status;
        ops.lock_door = d_lock;
        ops.audio_ioctl = d_audio;
        ops.tray_move = d_tray;
        ops.generic_packet = d_packet;
        ops.capability = CDC_CAN_LOCK_TRAY | CDC_CAN_PLAY_AUDIO | CDC_HAS_DRIVE_STATUS |
                         CDC_CAN_OPEN_TRAY | CDC_HAS_GENERIC_PACKET;
        memset(&cdi, 0, sizeof cdi);
        cdi.operations = &ops;
        cdi.device_number = FAULT_DEV;
        cdi.slot_count = 1;
        memcpy(cdi.name, "tcd9", 5);
        memset(&ino, 0, sizeof ino);
        ino.i_rdev = FAULT_DEV;
        memset(&fil, 0, sizeof fil);
        fil.f_mode = FMODE_READ;
        cdrom_lock = 0;  // only CDROM_DOOR_LOCK moves the door here
        register_cdrom(&cdi);
    }
    ~door_fixture() {
        unregister_cdrom(&cdi);
        cdrom_lock = saved_lock;
    }
    int door(unsigned long lock) { return cdrom_ioctl(&ino, &fil, CDROM_DOOR_LOCK, lock); }
};

}  // namespace

// An unprivileged user sharing the drive is refused the unlock; the lock another user set
// must stay held, so that the last release does not unlock the door behind them.
KTEST(cdrom, refused_door_unlock_keeps_the_lock_held) {
    door_fixture f;
    KT_EXPECT_EQ(cdrom_open(&f.ino, &f.fil), 0);
    KT_EXPECT_EQ(cdrom_open(&f.ino, &f.fil), 0);
    KT_EXPECT_EQ(f.door(1), 0);
    KT_EXPECT_EQ(f.cdi.door_held_locked, 1);
    current->caps_effective = 0;
    KT_EXPECT_EQ(f.door(0), -EBUSY);
    KT_EXPECT_EQ(f.cdi.door_held_locked, 1);
    KT_EXPECT_EQ(unlocks, 0);
    cdrom_release(&f.ino, &f.fil);
    cdrom_release(&f.ino, &f.fil);
    KT_EXPECT_EQ(unlocks, 0);
    // A drive that fails the lock leaves nothing held.
    f.cdi.door_held_locked = 0;
    KT_EXPECT_EQ(cdrom_open(&f.ino, &f.fil), 0);
    lock_result = -EIO;
    KT_EXPECT_EQ(f.door(1), -EIO);
    KT_EXPECT_EQ(f.cdi.door_held_locked, 0);
    lock_result = 0;
    cdrom_release(&f.ino, &f.fil);
    KT_EXPECT_EQ(unlocks, 1);
}

// An eject the drive refused used to leave the door unlocked under the user who still held
// the drive (its open had locked it); the lock comes back, and a good eject still unlocks.
KTEST(cdrom, failed_eject_leaves_the_door_locked) {
    door_fixture f;
    f.cdi.options |= CDO_LOCK;
    KT_EXPECT_EQ(cdrom_open(&f.ino, &f.fil), 0);
    KT_EXPECT_EQ(locks, 1);
    tray_result = -EIO;
    KT_EXPECT_EQ(cdrom_ioctl(&f.ino, &f.fil, CDROMEJECT, 0), -EIO);
    KT_EXPECT_EQ(unlocks, 1);
    KT_EXPECT_EQ(locks, 2);
    KT_EXPECT_EQ(ejects, 0);
    tray_result = 0;
    KT_EXPECT_EQ(cdrom_ioctl(&f.ino, &f.fil, CDROMEJECT, 0), 0);
    KT_EXPECT_EQ(ejects, 1);
    KT_EXPECT_EQ(unlocks, 2);
    KT_EXPECT_EQ(locks, 2);
    cdrom_release(&f.ino, &f.fil);
    // Without the lock option the door was never locked, and a failed eject locks nothing.
    f.cdi.options &= ~CDO_LOCK;
    locks = unlocks = 0;
    KT_EXPECT_EQ(cdrom_open(&f.ino, &f.fil), 0);
    tray_result = -EIO;
    KT_EXPECT_EQ(cdrom_ioctl(&f.ino, &f.fil, CDROMEJECT, 0), -EIO);
    KT_EXPECT_EQ(locks, 0);
    tray_result = 0;
    cdrom_release(&f.ino, &f.fil);
}

// A pass-through packet took the caller's timeout as it came, so a user could keep the drive
// waiting for years; it is bounded, and zero or a negative number leaves the default.
KTEST(cdrom, send_packet_timeout_is_bounded) {
    door_fixture f;
    current->caps_effective = 1ul << CAP_SYS_RAWIO;
    struct { s32 given, sent; } cases[] = {
        {0, 0}, {-1, 0}, {-0x7fffffff - 1, 0}, {1, 1}, {500, 500}, {300 * HZ, 300 * HZ},
        {300 * HZ + 1, 300 * HZ}, {0x7fffffff, 300 * HZ},
    };
    for (auto& c : cases) {
        cdrom_packet pc = {};
        pc.data_direction = CGC_DATA_NONE;
        pc.timeout = c.given;
        packet_timeout = -12345;
        KT_EXPECT_EQ(cdrom_ioctl(&f.ino, &f.fil, CDROM_SEND_PACKET,
                                 reinterpret_cast<unsigned long>(&pc)), 0);
        KT_EXPECT_EQ(packet_timeout, c.sent);
    }
}

// The wait for a drive that is becoming ready used to spin out its two seconds when a
// signal was pending; it must end at once instead, and sleep its time otherwise.
KTEST(cdrom, becoming_ready_wait_ends_on_a_signal) {
    unsigned long start = jiffies;
    current->signal_pending = 1;
    int ret = cd_wait_becoming_ready(200);
    current->signal_pending = 0;
    KT_EXPECT_EQ(ret, -EINTR);
    KT_EXPECT(time_before(jiffies, start + 200));
    start = jiffies;
    KT_EXPECT_EQ(cd_wait_becoming_ready(2), 0);
    KT_EXPECT(!time_before(jiffies, start + 2));
}

// Audio frames went out of a buffer that was never cleared, so a drive that sent fewer
// bytes than asked showed the caller whatever kernel memory the block held before.
KTEST(cdrom, read_audio_shows_no_stale_memory) {
    door_fixture f;
    static u8 frames[2352];
    memset(frames, 0xee, sizeof frames);
    // Leave the size class holding a pattern, as a block freed by someone else would.
    u8* old = static_cast<u8*>(kmalloc(sizeof frames, gfp_kernel));
    KT_EXPECT(old != nullptr);
    memset(old, 0xa5, sizeof frames);
    kfree(old);
    cdrom_read_audio ra = {};
    ra.addr_format = ADDR_LBA;
    ra.nframes = 1;
    ra.buf = u32(reinterpret_cast<unsigned long>(frames));
    // The drive answers good status and sends nothing.
    KT_EXPECT_EQ(cdrom_ioctl(&f.ino, &f.fil, CDROM_READ_AUDIO, reinterpret_cast<unsigned long>(&ra)), 0);
    unsigned stale = 0;
    for (u8 b : frames) stale += b != 0;
    KT_EXPECT_EQ(stale, 0u);
}
