// What the floppy driver's files share: the drive types and layouts, the per-drive records,
// the controller's state and the hardware steps built on it.
#pragma once
#include <tavek/amiflop.h>
#include <tavek/timer.h>
#include <tavek/wait.h>
#include <tavek/sched.h>
#include <asm/system.h>

struct amiflop_drive_type {
    u32 id;
    const char* name;
    unsigned cylinders, heads, read_bytes, write_bytes, sector_factor;
    unsigned precomp_early, precomp_late, step_ms, settle_ms, side_ms;
};

struct amiflop_layout {
    const char* name;
    unsigned sectors;
    int (*read)(const amiflop_track* t);
    unsigned (*write)(const amiflop_track* t);
};

struct amiflop_unit {
    const amiflop_drive_type* type;
    const amiflop_layout* layout;
    int track;
    // The track whose sectors the track buffer holds, -1 none: the head can move without a load.
    int loaded;
    u8* track_buffer;
    unsigned blocks;
    int motor;
    int dirty;
    // Writes into the track buffer, counted, and the count the last image built carried.
    unsigned changes, imaged;
    // A write of this drive's track never ended; the next flush reports it.
    int write_failed;
};

constexpr int FD_MAJOR = 2;
constexpr unsigned FD_DRIVES = 4;
constexpr unsigned FD_RAW_BYTES = 30000;

extern "C" {
extern const amiflop_drive_type amiflop_drive_types[4];
extern const amiflop_layout amiflop_layouts[2];
extern amiflop_unit amiflop_units[FD_DRIVES];
extern u8* amiflop_raw;
extern volatile int amiflop_dma_state;
extern volatile int amiflop_write_pending;
extern volatile int amiflop_write_from_timer;
extern u32 amiflop_df0_default;
extern wait_queue_head amiflop_dma_wait;
extern kernel_timer amiflop_motor_off_timer[FD_DRIVES];
extern kernel_timer amiflop_flush_timer_of[FD_DRIVES];
extern kernel_timer amiflop_post_write_timer;
extern kernel_timer amiflop_motor_poll_timer;

void amiflop_claim(int drive);
void amiflop_release();
// True when nobody holds the controller: timer work neither sleeps for it nor cuts into an
// operation that sleeps while holding it.
bool amiflop_controller_free();
void amiflop_wait_ms(int ms);
void amiflop_select(int drive);
void amiflop_deselect(int drive);
int amiflop_motor_on(int drive);
void amiflop_motor_off(unsigned long data);
void amiflop_motor_off_later(int drive);
void amiflop_motor_poll(unsigned long data);
int amiflop_recalibrate(int drive);
int amiflop_step_to(int drive, int track);
u32 amiflop_read_id(int drive);
void fd_probe(int drive);
// Reads the track under the head into the raw buffer; false when no transfer ended in time
// (no sync word on the track, or no disk turning).
bool amiflop_read_raw(int drive);
int amiflop_write_raw(int drive);
void amiflop_write_done(unsigned long drive);
// Ends a write transfer that never finished, from the timer, with the drive still selected.
void amiflop_write_stalled(int drive);
void amiflop_dma_interrupt(int irq, void* dev, exception_frame* frame);
void amiflop_timer_interrupt(int irq, void* dev, exception_frame* frame);
// Whether an active-low input line of CIA-A port A is active for the selected drive.
bool amiflop_input_active(u8 bit);
// Fills a track descriptor for the drive's current track and layout.
amiflop_track amiflop_track_of(int drive);
}

// Sleeps on `q` until cond() no longer holds; interrupts stay masked while cond() is looked at.
template <typename Cond> void amiflop_sleep_while(wait_queue_head* q, Cond cond) {
    irq_save_guard masked;
    while (cond()) {
        wait_queue_entry w;
        init_waitqueue_entry(&w, current);
        add_wait_queue(q, &w);
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (cond()) {
            irq_save_guard::unmasked open;
            schedule();
        }
        set_current_state(TASK_RUNNING);
        remove_wait_queue(q, &w);
    }
}
