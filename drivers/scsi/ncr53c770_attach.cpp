// ncr53c770: the boot-time start, detection of the CyberStorm PPC, attach (records, SCRIPTS,
// register and cache tests, the interrupt, the first bus reset), chip settings and chip set-up.
#include "ncr53c770.h"
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/zorro.h>
#include <amiga/amigaints.h>
#include <asm/delay.h>
#include <asm/system.h>

// Finds the CyberStorm PPC SCSI board, brings its chip up and hands it to the SCSI layer as a
// host. Control runs from the init call through template registration to detection, which fills a
// static device record and passes it to attach. Attach allocates the NCB, the default CCB and both
// SCRIPTS blocks from the device's pool, reads the chip's settings, binds the SCRIPTS and tests
// memory coherence, then requests the interrupt and resets the bus. Chip set-up rebuilds the
// queues shared with SCRIPTS before it starts the processor. The settings below are constants that
// steer these steps.
const ncr_settings ncr_driver_setup = {
    .mpar = true, .spar = true, .disc = true, .specf = true,
    .fsn = false, .revprob = false, .pcifix = false, .verb = 0, .tags = 0,
    .sync = 12, .debug = 0, .burst = 7, .led = 0, .wide = 1, .settle = 2,
    .diff = 0, .irqm = 0, .bus_check = 1,
};
u32 ncr_debug;
scsi_host* ncr_first_host;
scsi_host_template* ncr_first_template;

namespace {

constexpr u32 ZORRO_CYBERSTORM_PPC = 0x21406400;
constexpr unsigned long CSPPC_REGS = 0x00f40000;
// The feature word 0x4017 is FE_RAM | FE_DBLR | FE_ULTRA | FE_WIDE | FE_LED0, so this chip runs
// SCRIPT from on-chip RAM with a doubled clock. The 5 is the number of clock divisors and bounds
// the div_10M indexes used when the timings are derived.
const ncr_chip_entry ncr_chip_table = {0x0302, 0xff, "770", 4, 16, 5, 0x4017};

// Static because np->device keeps pointing at the entry after attach returns.
ncr_device ncr_devices[1];
int ncr_device_count;

// XOR with 3 mirrors a byte register inside its 32-bit word: NR_ISTAT, 0x14, is reached at offset
// 0x17, and NR_SCNTL0 at offset 3.
volatile u8* reg8(ncr_ncb* np, unsigned r) { return reinterpret_cast<volatile u8*>(np->reg + (r ^ 3)); }

} // namespace

u8 INB(ncr_ncb* np, unsigned r) {
    u8 v = *reg8(np, r);
    // The barrier keeps this access ahead of the next one; sequences such as reset, wait, release
    // depend on register accesses staying in program order.
    io_barrier();
    return v;
}
void OUTB(ncr_ncb* np, unsigned r, u8 v) {
    *reg8(np, r) = v;
    io_barrier();
}
// A 16-bit register swaps places with the other half of its word: NR_SIST, 0x42, is read at 0x40.
// The register number must be even, or the access would be misaligned and hit the wrong lanes.
u16 INW(ncr_ncb* np, unsigned r) {
    u16 v = *reinterpret_cast<volatile u16*>(np->reg + (r ^ 2));
    io_barrier();
    return v;
}
void OUTW(ncr_ncb* np, unsigned r, u16 v) {
    *reinterpret_cast<volatile u16*>(np->reg + (r ^ 2)) = v;
    io_barrier();
}
// A full word needs no lane adjustment, so the offset is used as it is; the register number must
// be a multiple of four.
u32 INL(ncr_ncb* np, unsigned r) {
    u32 v = *reinterpret_cast<volatile u32*>(np->reg + r);
    io_barrier();
    return v;
}
void OUTL(ncr_ncb* np, unsigned r, u32 v) {
    *reinterpret_cast<volatile u32*>(np->reg + r) = v;
    io_barrier();
}

void ncr_settings_print() {
    const ncr_settings& s = ncr_driver_setup;
    auto yn = [](bool b) { return b ? 'y' : 'n'; };
    printk("ncr53c8xx: setup=disc:%c,specf:%c,tags:%d,sync:%d,burst:%d,wide:%c,diff:%d\n", yn(s.disc),
           yn(s.specf), s.tags, s.sync, s.burst, yn(s.wide), s.diff);
    printk("ncr53c8xx: setup=mpar:%c,spar:%c,fsn=%c,verb:%d,debug:0x%x,led:%c,settle:%d,irqm:%d\n", yn(s.mpar),
           yn(s.spar), yn(s.fsn), s.verb, s.debug, yn(s.led), s.settle, s.irqm);
}

// Clears the whole record, attach_done included, so it must not run again on a board already
// attached. Settings can only take features away: without specf, 0x4017 becomes 0x17, which loses
// FE_RAM and makes SCRIPT run from host memory.
int ncr_board_device_fill(scsi_host_template*, unsigned long base, int irq, ncr_device* device) {
    memset(device, 0, sizeof *device);
    device->chip = ncr_chip_table;
    device->chip.revision_id = 0;
    if (!ncr_driver_setup.specf) device->chip.features &= ~FE_SPECIAL;
    if (!ncr_driver_setup.wide) device->chip.features &= ~FE_WIDE;
    // 0xff means no ID is set; ncr_chip_settings_derive then takes the ID from the chip.
    device->host_id = 0xff;
    device->base = device->base_c = base;
    device->base_2 = base + 0x1000;
    device->io_port = 0;
    device->irq = irq;
    return 0;
}

// Returns 0x10 on failure, apart from the bits 1, 2 and 4 of the coherence test, which returns it
// unchanged and skips its own run.
int ncr_register_cache_test(ncr_ncb* np) {
    // DSTAT and SSTAT0-2 are read-only: all ones read back means the window is cached.
    volatile u32* word = reinterpret_cast<volatile u32*>(np->reg + NR_DSTAT);
    *word = 0xffffffff;
    io_barrier();
    u32 v = *word;
    io_barrier();
    if (v == 0xffffffff) {
        printk("CACHE TEST FAILED: reg dstat-sstat2 readback %x.\n", v);
        return 0x10;
    }
    return 0;
}

// Runs a short SCRIPTS program that moves known values between np->cache and the chip, then checks
// what each side saw. It needs the SCRIPTS bound and the chip out of reset, and leaves the chip
// freshly reset. Zero means success; 0x10, 0x20 and 0x40 mean that the run gave no usable result,
// while 1, 2 and 4 can be combined.
int ncr_snoop_coherence_test(ncr_ncb* np) {
    int err = ncr_register_cache_test(np);
    if (err) return err;
    // DSP already points past an instruction once it has been fetched, so a run that stops at
    // snoop_end leaves DSP eight bytes, two words, beyond it.
    u32 pc = ncr_scripth_bus(np, ncs::entry::snoop_test), end = ncr_scripth_bus(np, ncs::entry::snoop_end) + 8;
    np->cache = 1;
    OUTL(np, NR_TEMP, 2);
    OUTL(np, NR_DSA, np->p_ncb);
    // Writing DSP starts the SCRIPTS processor, so the test values and DSA have to be in place
    // before this.
    OUTL(np, NR_DSP, pc);
    int i;
    // Polls because attach requests the interrupt only after this test; the bound keeps a dead
    // chip from hanging the boot.
    for (i = 0; i < 1000000; i++)
        if (INB(np, NR_ISTAT) & (ISTAT_INTF | ISTAT_SIP | ISTAT_DIP)) break;
    // The results are collected before the soft reset below, which disturbs the chip's registers.
    u32 dsp = INL(np, NR_DSP), scratcha = INL(np, NR_SCRATCHA), temp = INL(np, NR_TEMP), host_rd = np->cache;
    OUTB(np, NR_ISTAT, ISTAT_SRST);
    udelay(2000);
    OUTB(np, NR_ISTAT, 0);
    if (i >= 1000000) {
        printk("<6>CACHE TEST FAILED: timeout.\n");
        return 0x20;
    }
    if (dsp != end) {
        printk("CACHE TEST FAILED: script execution failed.\n");
        printk("start=%08lx, pc=%08lx, end=%08lx\n", static_cast<unsigned long>(pc), static_cast<unsigned long>(dsp),
               static_cast<unsigned long>(end));
        const u32* w = np->scripth0 + ncs::entry::snoop_test / 4;
        unsigned n = (ncs::scripth_bytes - ncs::entry::snoop_test) / 4;
        for (unsigned k = 0; k < n; k += 2) {
            if (k + 1 < n) printk("%08lx %08lx\n", static_cast<unsigned long>(w[k]), static_cast<unsigned long>(w[k + 1]));
            else printk("%08lx\n", static_cast<unsigned long>(w[k]));
        }
        return 0x40;
    }
    // The host stored 1 in np->cache and 2 in TEMP. If the host still reads 1 while the chip saw
    // the right values, only bit 2 is set; several mismatches add up, such as 1 | 4 = 5.
    if (scratcha != 1) printk("CACHE TEST FAILED: host wrote %d, ncr read %d.\n", 1, int(scratcha)), err |= 1;
    if (host_rd != 2) printk("CACHE TEST FAILED: ncr wrote %d, host read %d.\n", 2, int(host_rd)), err |= 2;
    if (temp != 2) printk("CACHE TEST FAILED: ncr wrote %d, read back %d.\n", 2, int(temp)), err |= 4;
    return err;
}

// The sv_ fields keep selected bits of what the chip held on entry; the rv_ fields start as
// copies, are adjusted here and are what ncr_chip_init later programs. It must therefore run
// before the first soft reset.
int ncr_chip_settings_derive(ncr_ncb* np, void*) {
    np->sv_scntl0 = INB(np, NR_SCNTL0) & 0x0e;
    np->sv_scntl3 = INB(np, NR_SCNTL3) & 0x07;
    np->sv_dmode = INB(np, NR_DMODE) & 0xc0;
    np->sv_dcntl = INB(np, NR_DCNTL) & 0xe3;
    INB(np, NR_CTEST3);
    np->sv_ctest3 = 0;
    INB(np, NR_CTEST4);
    np->sv_ctest4 = 0;
    np->sv_ctest5 = INB(np, NR_CTEST5) & 0x07;
    np->sv_gpcntl = INB(np, NR_GPCNTL);
    np->sv_stest2 = INB(np, NR_STEST2) & 0x20;
    np->sv_stest4 = INB(np, NR_STEST4);
    np->rv_scntl0 = np->sv_scntl0, np->rv_scntl3 = np->sv_scntl3, np->rv_dmode = np->sv_dmode, np->rv_dcntl = np->sv_dcntl;
    np->rv_ctest3 = np->sv_ctest3, np->rv_ctest4 = np->sv_ctest4, np->rv_ctest5 = np->sv_ctest5, np->rv_stest2 = np->sv_stest2;
    np->maxwide = (np->features & FE_WIDE) ? 1 : 0;
    np->multiplier = (np->features & FE_QUAD) ? 4 : (np->features & FE_DBLR) ? 2 : 1;
    // With FE_DBLR set and FE_QUAD clear the multiplier is 2, which gives 100000 kHz.
    np->clock_khz = np->multiplier * 50000u;
    // Searches down from clock_divn - 2, here 3, for the largest index whose entry is below 400 *
    // clock_khz, here 40000000, and stores that index plus 2. If no entry qualifies, the divisor
    // read from the chip stays.
    for (int i = np->clock_divn - 2; i >= 0; i--)
        if (div_10M[i] < 400u * np->clock_khz) {
            np->rv_scntl3 = u8(i + 2);
            break;
        }
    // The shortest period, in tenths of a nanosecond and rounded up. SCSI gives factors 10, 11 and
    // 12 to 25, 30.3 and 50 ns; above that a factor counts 4 ns steps, so 1000 becomes (1000 + 39)
    // / 40 = 25.
    u32 p = (4 * div_10M[0] + np->clock_khz - 1) / np->clock_khz;
    np->minsync = p <= 250 ? 10 : p <= 303 ? 11 : p <= 500 ? 12 : u8((p + 39) / 40);
    // Raises the factor to what the chip's class allows: 25 without either Ultra feature, 12
    // without Ultra2. This chip has FE_ULTRA only, so its floor is 12.
    if (!(np->features & (FE_ULTRA | FE_ULTRA2)) && np->minsync < 25) np->minsync = 25;
    else if (!(np->features & FE_ULTRA2) && np->minsync < 12) np->minsync = 12;
    p = 11 * div_10M[np->clock_divn - 1] / (4 * np->clock_khz);
    // Capped at 254 because 255 in usrsync marks a target without a synchronous limit to clamp.
    np->maxsync = p > 2540 ? 254 : u8(p / 10);
    if (ncr_driver_setup.spar) np->rv_scntl0 |= 0x0e;
    // Falls back on the ID left in the chip's low three SCID bits. Zero counts as unset and
    // becomes 7.
    if (np->myaddr == 0xff) {
        np->myaddr = INB(np, NR_SCID) & 0x07;
        if (!np->myaddr) np->myaddr = 7;
    }
    np->scsi_mode = 0x80;
    if (np->features & FE_ULTRA2) np->scsi_mode = np->sv_stest4 & 0xc0;
    if (np->scsi_mode == 0x40) np->rv_stest2 |= 0x20;
    if (ncr_driver_setup.led && !(np->features & FE_LEDC) && !(np->sv_gpcntl & 0x01)) np->features |= FE_LED0;
    // These are requests only; ncr_chip_init later clamps them to minsync, maxsync and maxwide.
    for (int t = 0; t < MAX_TARGET; t++) {
        ncr_tcb* tp = &np->target[t];
        tp->usrsync = u8(ncr_driver_setup.sync);
        tp->usrwide = ncr_driver_setup.wide;
        tp->usrtags = ncr_driver_setup.tags;
        if (!ncr_driver_setup.disc) tp->usrflag = UF_NODISC;
    }
    printk("<6>%s: %sID %d, Fast-%d%s%s\n", np->inst_name, "", np->myaddr, np->minsync < 12 ? 40 : np->minsync < 25 ? 20 : 10,
           (np->rv_scntl0 & 0x0a) ? ", Parity Checking" : ", NO Parity", (np->rv_stest2 & 0x20) ? ", Differential" : "");
    if (np->verbose > 1) {
        printk("%s: initial SCNTL3/DMODE/DCNTL/CTEST3/4/5 = (hex) %02x/%02x/%02x/%02x/%02x/%02x\n", np->inst_name,
               np->sv_scntl3, np->sv_dmode, np->sv_dcntl, np->sv_ctest3, np->sv_ctest4, np->sv_ctest5);
        printk("%s: final   SCNTL3/DMODE/DCNTL/CTEST3/4/5 = (hex) %02x/%02x/%02x/%02x/%02x/%02x\n", np->inst_name,
               np->rv_scntl3, np->rv_dmode, np->rv_dcntl, np->rv_ctest3, np->rv_ctest4, np->rv_ctest5);
    }
    if (np->verbose && np->paddr2) printk("<6>%s: on-chip RAM at 0x%lx\n", np->inst_name, np->paddr2);
    return 0;
}

// Loads the divisor and, on chips with a multiplier, switches to the multiplied clock. The order
// matters: the multiplier is powered and given time to settle, the SCSI clock is halted, the
// divisor and the new clock source are set, and only then is the clock released.
void ncr_clock_select(ncr_ncb* np, u8 scntl3) {
    if (np->multiplier > 1) {
        if (np->verbose > 1) printk("%s: enabling clock multiplier\n", np->inst_name);
        OUTB(np, NR_STEST1, 0x08);
        if (np->multiplier > 2) {
            // Up to 20 reads wait for the lock; i reaches zero only if all of them miss it. The
            // switch is made even then, after the message.
            int i = 20;
            while (!(INB(np, NR_STEST4) & 0x20) && --i > 0) udelay(20);
            if (!i) printk("%s: the chip cannot lock the frequency\n", np->inst_name);
        } else {
            udelay(20);
        }
        OUTB(np, NR_STEST3, 0x20);
        OUTB(np, NR_SCNTL3, scntl3);
        OUTB(np, NR_STEST1, 0x0c);
        OUTB(np, NR_STEST3, 0x00);
    } else {
        OUTB(np, NR_SCNTL3, scntl3);
    }
}

// Brings the chip from any state to running SCRIPTS. It resets the start and done queues, finishes
// the outstanding CCBs with the given code, programs the registers and starts the processor last.
// A non-zero reset holds the chip in soft reset until ISTAT is cleared further down; zero only
// flushes the FIFOs.
void ncr_chip_init(ncr_ncb* np, int reset, const char* msg, u8 code) {
    if (reset) {
        OUTB(np, NR_ISTAT, ISTAT_SRST);
        udelay(100);
    } else {
        OUTB(np, NR_STEST3, 0x82);
        OUTONB(np, NR_CTEST3, 0x04);
    }
    if (msg) printk("<6>%s: restart (%s).\n", np->inst_name, msg);
    // The start queue: every entry idle, the scheduler at the first.
    for (u32 i = 0; i < ncs::TRYLOOP_ENTRIES; i++)
        np->scripth0[ncs::entry::tryloop / 4 + 2 * i + 1] = ncr_script_bus(np, ncs::entry::idle);
    // The host's put index and the scheduler's start position must restart at the same entry, or
    // new commands would land where the chip isn't looking.
    np->squeueput = 0;
    np->queuedepth = 31;
    np->script0[ncs::entry::start_pos / 4 + 1] = ncr_scripth_bus(np, ncs::entry::tryloop);
    // The done queue: all slots empty, the last entry plugged.
    for (u32 i = 0; i < ncs::DONE_ENTRIES; i++) {
        np->ccb_done[i] = DONE_EMPTY;
        // A done-queue entry is 20 bytes and its last word, at offset 16, is where the program
        // goes next. The plug in the final entry stops the chip from wrapping onto slots the host
        // hasn't emptied; ccb_done_ic starts at that plugged slot.
        np->scripth0[(ncs::entry::done_queue + 20 * i + 16) / 4] =
            i == ncs::DONE_ENTRIES - 1 ? ncr_scripth_bus(np, ncs::entry::done_plug) : ncr_script_bus(np, ncs::entry::done_end);
    }
    np->script0[ncs::entry::done_pos / 4 + 1] = ncr_scripth_bus(np, ncs::entry::done_queue);
    np->ccb_done_ic = ncs::DONE_ENTRIES - 1;
    // The rebuilt queues must reach memory before the chip is let go.
    ncr_mb();
    // Comes after the queues are emptied, so no entry still refers to a CCB being finished.
    ncr_finish_all_busy(np, code);
    OUTB(np, NR_ISTAT, 0);
    udelay(2000);
    OUTB(np, NR_SCNTL0, u8(np->rv_scntl0 | 0xc0));
    OUTB(np, NR_SCNTL1, 0x00);
    ncr_clock_select(np, np->rv_scntl3);
    OUTB(np, NR_SCID, u8(np->myaddr | 0x40));
    // One bit per ID: for ID 7 the mask is 0x0080.
    OUTW(np, NR_RESPID, u16(1u << np->myaddr));
    OUTB(np, NR_ISTAT, ISTAT_SIGP);
    OUTB(np, NR_DMODE, np->rv_dmode);
    OUTB(np, NR_CTEST5, np->rv_ctest5);
    OUTB(np, NR_DCNTL, u8(np->rv_dcntl | 0x01));
    OUTB(np, NR_CTEST3, np->rv_ctest3);
    OUTB(np, NR_CTEST4, np->rv_ctest4);
    OUTB(np, NR_STEST2, u8(np->rv_stest2 | 0x02));
    OUTB(np, NR_STEST3, 0x80);
    OUTB(np, NR_STIME0, 0x0c);
    np->disc = 0;
    if (np->features & FE_LED0) OUTOFFB(np, NR_GPCNTL, 0x01);
    OUTW(np, NR_SIEN, 0x058f);
    OUTB(np, NR_DIEN, 0x7d);
    if (np->features & FE_ULTRA2) {
        OUTW(np, NR_SIEN, 0x158f);
        np->scsi_mode = INB(np, NR_STEST4) & 0xc0;
    }
    // Agreements with the targets don't survive a restart, so each goes back to asynchronous,
    // narrow values. The copy in tcb_code must match the host's, since SCRIPTS loads SXFER and
    // SCNTL3 from it on reselection.
    for (int t = 0; t < MAX_TARGET; t++) {
        ncr_tcb* tp = &np->target[t];
        tp->sval = 0;
        tp->wval = np->rv_scntl3;
        np->tcb_code[t].sval = tp->sval;
        np->tcb_code[t].wval = tp->wval;
        if (tp->usrsync != 255) {
            // A factor slower than maxsync turns into 255, a faster one than minsync is raised:
            // with minsync 12, a request of 10 becomes 12.
            if (tp->usrsync > np->maxsync) tp->usrsync = 255;
            else if (tp->usrsync < np->minsync) tp->usrsync = np->minsync;
        }
        if (tp->usrwide > np->maxwide) tp->usrwide = np->maxwide;
        ncr_sync_limits_reset(np, t);
    }
    if (np->paddr2) {
        if (np->verbose) printk("%s: Downloading SCSI SCRIPTS.\n", np->inst_name);
        // script0 is only the host's copy when SCRIPT runs on the chip, so the start and done
        // positions patched above take effect through this download. SCRATCHA passes its bus
        // address to start_ram and must be loaded before DSP.
        OUTL(np, NR_SCRATCHA, vtobus(np->script0));
        OUTL(np, NR_DSP, ncr_scripth_bus(np, ncs::entry::start_ram));
    } else {
        OUTL(np, NR_DSP, ncr_script_bus(np, ncs::entry::start));
    }
}

// Returns 0 with the host live, or -1 with everything undone. The do block runs once, and each
// break leads to the clean-up below it, which tells from non-null pointers and two flags how far
// attach got. That relies on the NCB being allocated zeroed.
int ncr_host_attach(scsi_host_template* tpnt, int unit, ncr_device* device) {
    printk("<6>ncr53c%s-%d: rev=0x%02x, base=0x%lx, io_port=0x%lx, irq=%d\n", device->chip.name, unit,
           device->chip.revision_id, device->base, device->io_port, device->irq);
    scsi_host* instance = scsi_register(tpnt, 4);
    if (!instance) return -1;
    // The size used here has to be passed again on release; the same holds for the CCB's 1296
    // bytes.
    int ncb_size = int(sizeof(ncr_ncb)) > 2608 ? int(sizeof(ncr_ncb)) : 2608;
    ncr_ncb* np = static_cast<ncr_ncb*>(ncr_dma_zalloc(device, ncb_size, "NCB"));
    *reinterpret_cast<ncr_ncb**>(instance->private_data) = np;
    bool irq_requested = false, region = false;
    const char* failure = nullptr;
    unsigned long flags_restore = 0;
    (void)flags_restore;
    do {
        if (!np) break;
        np->host = instance;
        np->device = device;
        np->p_ncb = vtobus(np);
        np->ccb = static_cast<ncr_ccb*>(ncr_dma_zalloc(device, 1296, "CCB"));
        if (!np->ccb) break;
        strncpy(np->chip_name, device->chip.name, 7);
        np->chip_name[7] = 0;
        np->unit = unit;
        np->verbose = ncr_driver_setup.verb;
        snprintf(np->inst_name, sizeof np->inst_name, "ncr53c%s-%d", np->chip_name, unit);
        np->device_id = device->chip.device_id;
        np->revision_id = u8(device->chip.revision_id);
        np->features = device->chip.features;
        np->clock_divn = device->chip.nr_divisor;
        np->maxoffs = device->chip.offset_max;
        np->maxburst = device->chip.burst_max;
        np->myaddr = device->host_id;
        np->script0 = static_cast<u32*>(ncr_dma_zalloc(device, int(ncs::script_bytes), "SCRIPT"));
        if (!np->script0) break;
        np->scripth0 = static_cast<u32*>(ncr_dma_zalloc(device, int(ncs::scripth_bytes), "SCRIPTH"));
        if (!np->scripth0) break;
        init_timer(&np->timer);
        np->timer.data = reinterpret_cast<unsigned long>(np);
        np->timer.function = ncr53c770_timeout;
        np->paddr = device->base;
        // Zero here makes later code bind and start SCRIPT in host memory instead of on-chip RAM.
        np->paddr2 = (np->features & FE_RAM) ? device->base_2 : 0;
        np->verbose = 5;
        // The window is reached at a fixed offset from its physical address: 0x00f40000 becomes
        // 0x80f40000.
        np->reg = device->base_c + 0x80000000ul;
        if (np->verbose > 1) printk("<6>%s: using memory mapped IO at virtual address 0x%lx\n", np->inst_name, np->reg);
        // A busy region is only reported and attach goes on; region records whether the claim is
        // ours to release.
        if (__check_region(&ioport_resource, u32(device->io_port), 128)) {
            printk("<6>53C770: Region busy\n");
        } else {
            __request_region(&ioport_resource, u32(device->io_port), 128, "ncr53c8xx");
            region = true;
        }
        // Has to precede the soft reset below, which would wipe the values it saves.
        ncr_chip_settings_derive(np, nullptr);
        instance->max_channel = 0;
        instance->this_id = np->myaddr;
        instance->max_id = (np->features & FE_WIDE) ? 16 : 8;
        instance->max_lun = MAX_LUN;
        instance->base = np->reg;
        instance->irq = unsigned(device->irq);
        instance->io_port = instance->unique_id = u32(device->io_port);
        instance->io_port_count = 128;
        instance->dma_channel = 0;
        instance->commands_per_lun = MAX_TAGS;
        instance->can_queue = 28;
        instance->set_queue_depths = ncr_set_queue_depths;
        instance->bus_device = nullptr;
        // The two areas, generated and bound into their pool blocks.
        static u32 script_template[ncs::script_bytes / 4], scripth_template[ncs::scripth_bytes / 4];
        // Generation edits these copies, so the constant arrays stay as they are for another
        // attach.
        memcpy(script_template, ncs::script, ncs::script_bytes);
        memcpy(scripth_template, ncs::scripth, ncs::scripth_bytes);
        ncr_scripts_generate(script_template, scripth_template);
        np->p_scripth = vtobus(np->scripth0);
        // The address the chip executes from, not where the host's copy lies: 0x00f41000 with
        // on-chip RAM. Both bases must be set before binding, which turns relocation words into
        // bus addresses.
        np->p_script = np->paddr2 ? u32(np->paddr2) : vtobus(np->script0);
        ncr_script_copy_and_bind(np, script_template, np->script0, int(ncs::script_bytes));
        ncr_script_copy_and_bind(np, scripth_template, np->scripth0, int(ncs::scripth_bytes));
        np->ccb->p_ccb = vtobus(np->ccb);
        if (np->features & FE_LED0) ncr_led_patch(np);
        ncr_resel_heads_init(np);
        OUTB(np, NR_ISTAT, ISTAT_SRST);
        udelay(100);
        OUTB(np, NR_ISTAT, 0);
        if (ncr_snoop_coherence_test(np)) {
            printk("CACHE INCORRECTLY CONFIGURED.\n");
            break;
        }
        // np is the handler's argument and also the key free_irq needs to remove this handler from
        // a shared line.
        if (request_irq(unsigned(device->irq), ncr53c770_intr, (ncr_driver_setup.irqm & 0x10) ? 0 : irqf_shared, "ncr53c770", np)) {
            printk("<3>%s: request irq %d failure\n", np->inst_name, device->irq);
            break;
        }
        irq_requested = true;
        ncr_ccb_prepare(np, np->ccb);
        {
            // Interrupts stay off until the first reset has been handled and the periodic work
            // started, so the handler can't cut in halfway.
            irq_save_guard guard;
            if (ncr_bus_reset_now(np, 0, ncr_driver_setup.settle)) {
                printk("<3>%s: FATAL ERROR: CHECK SCSI BUS - CABLES, TERMINATION, DEVICE POWER etc.!\n", np->inst_name);
                failure = "bus";
            } else {
                // Called directly because the reset's interrupt can't be delivered under the
                // guard.
                ncr_interrupt_service(np);
                np->disc = 1;
                // The default of 2 doesn't wait here; 5 would busy-wait 5000 steps of 1 ms.
                if (ncr_driver_setup.settle > 2) {
                    printk("<6>%s: waiting %d seconds for scsi devices to settle...\n", np->inst_name,
                           ncr_driver_setup.settle);
                    for (int i = 0; i < ncr_driver_setup.settle * 1000; i++) udelay(1000);
                }
                np->lasttime = 0;
                ncr_periodic_work(np);
                np->order = 0x20;
                if (!ncr_first_host) {
                    ncr_first_host = instance;
                    ncr_first_template = tpnt;
                }
            }
        }
        // Leaves only after the guard's scope has ended, so detaching runs with the interrupt
        // state restored.
        if (failure) break;
        return 0;
    } while (false);
    // The failure path: undo what exists.
    if (np) {
        // The name is still empty if the default CCB could not be allocated, hence the fallback.
        printk("<6>%s: detaching...\n", np->inst_name[0] ? np->inst_name : "ncr53c770");
        del_timer(&np->timer);
        if (region) __release_region(&ioport_resource, u32(device->io_port), 128);
        // The handler uses the NCB and the blocks, so it is removed before they are released. The
        // NCB goes last because it holds the pointers to the others.
        if (irq_requested) free_irq(unsigned(device->irq), np);
        if (np->scripth0) ncr_dma_release(device, np->scripth0, int(ncs::scripth_bytes), "SCRIPTH");
        if (np->script0) ncr_dma_release(device, np->script0, int(ncs::script_bytes), "SCRIPT");
        if (np->ccb) ncr_dma_release(device, np->ccb, 1296, "CCB");
        ncr_dma_release(device, np, ncb_size, "NCB");
    }
    scsi_unregister(instance);
    return -1;
}

// Returns the number of hosts attached by this call. A later call leaves a filled record alone,
// skips boards with attach_done set and retries one whose attach failed.
int ncr53c770_detect(scsi_host_template* tpnt) {
    if (ncr_driver_setup.verb > 1) ncr_settings_print();
    ncr_debug = ncr_driver_setup.debug;
    tpnt->proc_name = "53c770";
    tpnt->proc_info = ncr53c770_proc_info;
    printk("<7>Trying to detect Cyberstorm-PPC SCSI...\n");
    if (zorro_find_device(ZORRO_CYBERSTORM_PPC, nullptr) && ncr_device_count == 0) {
        ncr_board_device_fill(tpnt, CSPPC_REGS, IRQ_AMIGA_PORTS, &ncr_devices[0]);
        ncr_device_count = 1;
        printk("<6>ncr53c8xx: 53c%s detected %s\n", ncr_devices[0].chip.name, "");
    }
    int count = 0;
    for (int i = 0; i < ncr_device_count; i++) {
        if (ncr_devices[i].attach_done) continue;
        if (!ncr_host_attach(tpnt, count, &ncr_devices[i])) {
            ncr_devices[i].attach_done = true;
            count++;
        }
    }
    return count;
}

namespace {

constinit scsi_host_template ncr53c770_template{};

// Must run before registration, which calls detect through this template. The scatter limit equals
// the length of the CCB's data table, so a longer list would not fit.
void fill_template(scsi_host_template& t) {
    t.name = "ncr53c770-3.4.3-20010212";
    t.detect = ncr53c770_detect;
    t.queuecommand = ncr53c770_queuecommand;
    t.abort = ncr53c770_abort;
    t.reset = ncr53c770_reset;
    t.bios_param = scsicam_bios_param;
    t.can_queue = 28;
    t.this_id = 7;
    t.sg_table_size = MAX_SCATTER;
    t.max_sectors = 0;
    t.cmd_per_lun = MAX_TAGS;
    t.flags = 0;
}

} // namespace

extern "C" int ncr53c770_init() {
    fill_template(ncr53c770_template);
    ncr53c770_template.module = nullptr;
    scsi_register_module(MODULE_SCSI_HA, &ncr53c770_template);
    // present counts the hosts detect found; with none, the template is taken back so that the
    // SCSI layer keeps no reference to it.
    if (!ncr53c770_template.present) {
        scsi_unregister_module(MODULE_SCSI_HA, &ncr53c770_template);
        return -ENODEV;
    }
    return 0;
}
