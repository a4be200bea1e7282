// The floppy controller: who owns it, the drive lines on the CIAs, motor, stepping, drive
// identification, the millisecond timer and the disk DMA of whole tracks.
#include "amiflop_internal.h"
#include <tavek/kernel.h>
#include <tavek/irq.h>
#include <amiga/amigahw.h>
#include <asm/delay.h>
#include <tavek/interrupt.h>
#include <tavek/sched.h>

namespace {

constexpr u32 DSKPT = 0x020, DSKLEN = 0x024, DSKSYNC = 0x07e;
constexpr u8 STEP = 0x01, DIRECTION = 0x02, SIDE = 0x04, MOTOR = 0x80;
constexpr u8 SELECT_ALL = 0x78;
constexpr u8 IN_TRACK0 = 0x10, IN_READY = 0x20, IN_PROTECT = 0x08, IN_CHANGE = 0x04;

int owner = -1;
int nesting;
// The task whose work holds the controller, or null while a timer's transfer holds it.
task_struct* owner_task;
// Tasks waiting for the controller, in order: the next to have it holds tickets_served.
unsigned tickets_taken, tickets_served;
int selected = -1;
volatile int ms_timer_state = -1;
int motor_poll_count;
volatile int motor_spun;
constinit wait_queue_head controller_wait = WAIT_QUEUE_HEAD_INIT(controller_wait);
constinit wait_queue_head motor_wait = WAIT_QUEUE_HEAD_INIT(motor_wait);
constinit wait_queue_head ms_wait = WAIT_QUEUE_HEAD_INIT(ms_wait);

u8 port_b() { return io_read8(CIAB_PHYS + CIA_PRB); }
void set_port_b(u8 v) { io_write8(CIAB_PHYS + CIA_PRB, v); }

void step_pulse(unsigned us) {
    set_port_b(port_b() & ~STEP);
    udelay(us);
    set_port_b(port_b() | STEP);
}

// A track read or write takes at most two revolutions of the slowest drive; one with no sync
// word, or no disk, would otherwise never end.
constexpr unsigned long DMA_TIMEOUT = HZ;
constinit kernel_timer dma_timer = {};

void dma_timed_out(unsigned long) {
    irq_save_guard masked;
    if (amiflop_dma_state == 2 && amiflop_write_pending != 2) {
        custom_write(DSKLEN, 0x4000);
        amiflop_write_stalled(selected);
        return;
    }
    if (amiflop_dma_state != 1) return;
    custom_write(DSKLEN, 0x4000);
    amiflop_dma_state = -1;
    wake_up(&amiflop_dma_wait);
}

void arm_dma_timer() {
    init_timer(&dma_timer);
    dma_timer.function = dma_timed_out;
    dma_timer.expires = jiffies + DMA_TIMEOUT;
    add_timer(&dma_timer);
}

// The write transfer is over, whichever way: the controller and the drive go free.
void end_write(int drive) {
    amiflop_write_pending = 0;
    amiflop_write_from_timer = 0;
    amiflop_dma_state = 0;
    wake_up(&amiflop_dma_wait);
    amiflop_deselect(drive);
    amiflop_release();
}

unsigned long chip_bus_address(const void* p) { return reinterpret_cast<unsigned long>(p) - 0x80000000ul; }

}

extern "C" {

constinit u8* amiflop_raw = nullptr;
constinit volatile int amiflop_dma_state = 0;
constinit volatile int amiflop_write_pending = 0;
constinit volatile int amiflop_write_from_timer = 0;
constinit wait_queue_head amiflop_dma_wait = WAIT_QUEUE_HEAD_INIT(amiflop_dma_wait);
constinit kernel_timer amiflop_motor_poll_timer = {};

void amiflop_claim(int drive) {
    // Looking and taking under one mask: a timer may claim a free controller in between.
    irq_save_guard masked;
    // Claims nest within the work that holds the controller, and a timer (the end of a
    // transfer) joins whatever holds it for its drive. Another task on the same drive waits:
    // its selects, identification and motor pulses would move the drive lines under a
    // transfer or a step of the holder's.
    task_struct* self = in_interrupt() ? nullptr : current;
    if (self && !(nesting > 0 && owner == drive && owner_task == self)) {
        // Tasks take the free controller in the order they came: one that claims again as
        // soon as it let go (an ioctl in a loop) would otherwise keep it from the others.
        unsigned ticket = tickets_taken++;
        amiflop_sleep_while(&controller_wait, [ticket] { return owner != -1 || tickets_served != ticket; });
        tickets_served++;
        owner_task = self;
    } else {
        amiflop_sleep_while(&controller_wait, [drive] { return owner != -1 && owner != drive; });
        if (nesting == 0) owner_task = self;
    }
    owner = drive;
    nesting++;
}

void amiflop_release() {
    irq_save_guard masked;
    if (nesting > 0 && --nesting == 0) {
        owner = -1;
        owner_task = nullptr;
        wake_up(&controller_wait);
    }
}

bool amiflop_controller_free() { return owner == -1 && tickets_served == tickets_taken; }

bool amiflop_input_active(u8 bit) { return !(io_read8(CIAA_PHYS + CIA_PRA) & bit); }

void amiflop_timer_interrupt(int, void*, exception_frame*) {
    ms_timer_state = -1;
    wake_up(&ms_wait);
}

void amiflop_wait_ms(int ms) {
    if (ms < 1) return;
    u32 count = ((amiga_eclock + 50) / 1000) * u32(ms) - 1;
    {
        irq_save_guard masked;
        amiflop_sleep_while(&ms_wait, [] { return ms_timer_state == 0; });
        ms_timer_state = 0;
        io_write8(CIAA_PHYS + CIA_TBLO, u8(count));
        io_write8(CIAA_PHYS + CIA_TBHI, u8(count >> 8));
        io_write8(CIAA_PHYS + CIA_CRB, 0x19);
    }
    amiflop_sleep_while(&ms_wait, [] { return ms_timer_state == 0; });
}

void amiflop_select(int drive) {
    if (selected == drive) return;
    amiflop_claim(drive);
    selected = drive;
    u8 value = 0xff;
    if (amiflop_units[drive].track % 2) value &= ~SIDE;
    if (amiflop_units[drive].motor == 1) value &= ~MOTOR;
    set_port_b(port_b() | SELECT_ALL);
    set_port_b(value);
    set_port_b(u8(value & ~(1u << (3 + drive))));
    amiflop_release();
}

void amiflop_deselect(int drive) {
    if (selected != drive) {
        printk("<4>Deselecting drive %d while %d was selected!\n", drive, selected);
        return;
    }
    amiflop_claim(drive);
    selected = -1;
    set_port_b(port_b() | SELECT_ALL);
    amiflop_release();
}

void amiflop_motor_poll(unsigned long) {
    if (amiflop_input_active(IN_READY) || --motor_poll_count == 0) {
        motor_spun = 1;
        wake_up(&motor_wait);
        return;
    }
    amiflop_motor_poll_timer.expires = jiffies + 10;
    add_timer(&amiflop_motor_poll_timer);
}

int amiflop_motor_on(int drive) {
    del_timer(&amiflop_motor_off_timer[drive]);
    // The spin-up holds the drive selected while it sleeps: the controller is the caller's
    // for that long, also for a caller that has not claimed it.
    amiflop_claim(drive);
    if (amiflop_units[drive].motor) {
        amiflop_release();
        return 1;
    }
    amiflop_units[drive].motor = 1;
    // The motor line is latched as the drive is selected.
    selected = -1;
    amiflop_select(drive);
    motor_poll_count = 10;
    motor_spun = 0;
    amiflop_motor_poll_timer.data = unsigned(drive);
    mod_timer(&amiflop_motor_poll_timer, jiffies + 50);
    amiflop_sleep_while(&motor_wait, [] { return !motor_spun; });
    amiflop_deselect(drive);
    amiflop_release();
    if (motor_poll_count == 0) {
        motor_poll_count = -1;
        printk("<4>DSKRDY not set after 1.5 seconds - assuming drive is spinning notwithstanding\n");
    }
    return 1;
}

void amiflop_motor_off(unsigned long data) {
    int drive = int(data & 3);
    if ((data & 0x80000000ul) && !amiflop_controller_free()) {
        mod_timer(&amiflop_motor_off_timer[drive], jiffies + 1);
        return;
    }
    amiflop_units[drive].motor = 0;
    selected = -1;
    amiflop_select(drive);
    udelay(1);
    amiflop_deselect(drive);
}

void amiflop_motor_off_later(int drive) {
    amiflop_motor_off_timer[drive].data = unsigned(drive) | 0x80000000u;
    mod_timer(&amiflop_motor_off_timer[drive], jiffies + 300);
}

int amiflop_recalibrate(int drive) {
    amiflop_unit& u = amiflop_units[drive];
    amiflop_claim(drive);
    amiflop_motor_on(drive);
    amiflop_select(drive);
    set_port_b(u8((port_b() | SIDE) & ~DIRECTION));
    for (unsigned n = 0; amiflop_input_active(IN_TRACK0) && n < u.type->cylinders / 2; n++) {
        step_pulse(2);
        amiflop_wait_ms(int(u.type->step_ms));
    }
    amiflop_wait_ms(int(u.type->settle_ms));
    set_port_b(port_b() | DIRECTION);
    for (unsigned n = 0;; n++) {
        if (n >= u.type->cylinders + 20) {
            printk("<3>fd%d: calibrate failed, turning motor off\n", drive);
            amiflop_motor_off(unsigned(drive));
            u.track = -1;
            amiflop_release();
            return 0;
        }
        step_pulse(2);
        amiflop_wait_ms(int(u.type->step_ms) + 1);
        if (amiflop_input_active(IN_TRACK0)) break;
    }
    u.track = 0;
    amiflop_wait_ms(int(u.type->settle_ms));
    amiflop_release();
    amiflop_deselect(drive);
    return 1;
}

int amiflop_step_to(int drive, int track) {
    amiflop_unit& u = amiflop_units[drive];
    amiflop_claim(drive);
    if (u.track == track) {
        amiflop_release();
        return 1;
    }
    amiflop_motor_on(drive);
    if (u.track == -1 && !amiflop_recalibrate(drive)) {
        amiflop_release();
        return 0;
    }
    amiflop_select(drive);
    int steps = u.track / 2 - track / 2;
    u8 b = port_b() | SIDE | DIRECTION;
    if (track % 2) b &= ~SIDE;
    if (steps < 0) {
        steps = -steps;
        b &= ~DIRECTION;
    }
    set_port_b(b);
    if (track % 2 != u.track % 2) amiflop_wait_ms(int(u.type->side_ms));
    u.track = track;
    for (int n = 0; n < steps; n++) {
        step_pulse(1);
        amiflop_wait_ms(int(u.type->step_ms));
    }
    if (steps) amiflop_wait_ms(int(u.type->settle_ms));
    amiflop_release();
    amiflop_deselect(drive);
    return 1;
}

u32 amiflop_read_id(int drive) {
    u8 sel = u8(1u << (3 + drive));
    amiflop_claim(drive);
    set_port_b(port_b() & ~MOTOR);
    udelay(2);
    set_port_b(port_b() & ~sel);
    udelay(2);
    set_port_b(port_b() | sel);
    udelay(2);
    set_port_b(port_b() | MOTOR);
    udelay(2);
    set_port_b(port_b() & ~sel);
    udelay(2);
    set_port_b(port_b() | sel);
    udelay(2);
    u32 id = 0;
    for (int i = 0; i < 32; i++) {
        set_port_b(port_b() & ~sel);
        udelay(2);
        id <<= 1;
        if (amiflop_input_active(IN_READY)) id |= 1;
        set_port_b(port_b() | sel);
    }
    amiflop_release();
    if (drive == 0 && id == 0) {
        id = amiflop_df0_default;
        printk("<5>fd: drive 0 didn't identify, setting default %08lx\n", (unsigned long)id);
    }
    return id;
}

void fd_probe(int drive) {
    u32 id = amiflop_read_id(drive);
    amiflop_unit& u = amiflop_units[drive];
    u.type = &amiflop_drive_types[3];
    for (int i = 0; i < 3; i++)
        if (amiflop_drive_types[i].id == id) u.type = &amiflop_drive_types[i];
    if (u.type == &amiflop_drive_types[3]) {
        if (id != 0) printk("<4>fd_probe: unsupported drive type %08lx found\n", (unsigned long)id);
        return;
    }
    u.track = -1;
    u.motor = 0;
}

bool amiflop_read_raw(int drive) {
    amiflop_claim(drive);
    amiflop_sleep_while(&amiflop_dma_wait, [] { return amiflop_dma_state != 0; });
    amiflop_select(drive);
    custom_write(ADKCON, 0x0200);
    custom_write(ADKCON, 0x8500);
    custom_write(DSKSYNC, 0x4489);
    custom_write(DSKLEN, 0);
    custom_write32(DSKPT, u32(chip_bus_address(amiflop_raw)));
    u16 len = u16(amiflop_units[drive].type->read_bytes / 2 | 0x8000);
    {
        irq_save_guard masked;
        amiflop_dma_state = 1;
        custom_write(DSKLEN, len);
        custom_write(DSKLEN, len);
        arm_dma_timer();
    }
    amiflop_sleep_while(&amiflop_dma_wait, [] { return amiflop_dma_state == 1; });
    del_timer(&dma_timer);
    bool done;
    {
        irq_save_guard masked;
        done = amiflop_dma_state == 0;
        amiflop_dma_state = 0;
    }
    custom_write(DSKLEN, 0);
    amiflop_deselect(drive);
    amiflop_release();
    return done;
}

int amiflop_write_raw(int drive) {
    const amiflop_unit& u = amiflop_units[drive];
    amiflop_claim(drive);
    amiflop_select(drive);
    if (amiflop_input_active(IN_PROTECT)) {
        amiflop_deselect(drive);
        amiflop_release();
        return 0;
    }
    amiflop_sleep_while(&amiflop_dma_wait, [] { return amiflop_dma_state != 0; });
    custom_write(ADKCON, 0x6600);
    unsigned t = unsigned(u.track);
    u16 adk = 0x8100;
    if (t >= u.type->precomp_late) adk |= 0x4000;
    else if (t >= u.type->precomp_early) adk |= 0x2000;
    custom_write(ADKCON, adk);
    custom_write(DSKLEN, 0x4000);
    custom_write32(DSKPT, u32(chip_bus_address(amiflop_raw)));
    u16 len = u16(u.type->write_bytes / 2 | 0xc000);
    irq_save_guard masked;
    amiflop_dma_state = 2;
    amiflop_units[drive].write_failed = 0;
    custom_write(DSKLEN, len);
    custom_write(DSKLEN, len);
    arm_dma_timer();
    return 1;
}

void amiflop_dma_interrupt(int, void*, exception_frame*) {
    if (amiflop_dma_state <= 0) return;
    custom_write(DSKLEN, 0x4000);
    if (amiflop_dma_state == 2) {
        amiflop_write_pending = 2;
        amiflop_post_write_timer.data = unsigned(selected);
        mod_timer(&amiflop_post_write_timer, jiffies + 1);
        return;
    }
    amiflop_dma_state = 0;
    wake_up(&amiflop_dma_wait);
}

void amiflop_write_done(unsigned long data) {
    int drive = int(data & 3);
    amiflop_unit& u = amiflop_units[drive];
    del_timer(&dma_timer);
    custom_write(DSKLEN, 0);
    // Changes made while the image was on its way are still to be written.
    u.dirty = u.changes != u.imaged;
    end_write(drive);
}

void amiflop_write_stalled(int drive) {
    amiflop_unit& u = amiflop_units[drive];
    custom_write(DSKLEN, 0);
    u.write_failed = 1;
    // Another disk, or none, would take this track where it does not belong; the same disk
    // can still take it on the next flush.
    if (amiflop_input_active(IN_CHANGE)) {
        printk("<3>fd%d: disk removed, changes to track %d lost\n", drive, u.loaded);
        u.dirty = 0;
        u.loaded = -1;
    } else {
        printk("<3>fd%d: write to track %d did not end\n", drive, u.loaded);
    }
    end_write(drive);
}

}
