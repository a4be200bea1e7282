// Probing the two positions of an interface: IDENTIFY, cleaning the identification block,
// classifying the device, and finding the interrupt by probing when none is known.
#include <tavek/ide.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <asm/cpuinfo.h>
#include <asm/system.h>

namespace {

// Finds out what sits at both positions of each interface and fills in the drive records. For a
// drive, plain IDENTIFY is tried first and the packet form follows when the first result is 2 or
// more; each attempt may also probe for an unknown interrupt line. A successful attempt leaves
// drive->id owned by the drive, with present and media set. The interface becomes present with its
// first drive, and reset and tuning follow once both positions are done. Waits are bounded by
// jiffies, so interrupts have to be on during a probe.
constexpr const char NEST_MODEL[] = "E X A B Y T E N E S T";

bool model_has(const ide_drive* d, const char* word) { return ide_id_model_has(d->id, word); }

void hwif_claim_ports(hwif* h) {
    // The platform's region hooks are empty: every address counts as free and nothing is
    // recorded beyond the contiguity flag.
    h->ports_contiguous = h->io_ports[IDE_STATUS] == (h->io_ports[IDE_DATA] | 7);
}

bool hwif_ports_busy(hwif* h) {
    h->ports_contiguous = 0;
    return false;
}

// 0 identified (or identification refused, drive absent), 1 no answer, 2 no data.
int ide_identify_drive(ide_drive* drive, u8 cmd) {
    hwif* h = drive->hwif;
    int status_reg = IDE_STATUS;
    ide_delay_50ms();
    if (h->io_ports[IDE_CONTROL]) {
        u8 a = ide_in(h, IDE_ALTSTATUS), s = ide_in(h, IDE_STATUS);
        // Both registers should show the same state apart from the index bit, which may change
        // between the two reads. If they differ, the alternate one is not trusted and the plain
        // status register is polled.
        if ((a ^ s) & ~INDEX_STAT) {
            printk("%s: probing with STATUS(0x%02x) instead of ALTSTATUS(0x%02x)\n", drive->name,
                   s, a);
        } else {
            // Polling here leaves a pending interrupt standing, which the interrupt probe in
            // ide_try_identify relies on.
            status_reg = IDE_ALTSTATUS;
        }
    }
    if (cmd == WIN_PIDENTIFY) ide_out(h, IDE_FEATURE, 0);
    ide_out(h, IDE_COMMAND, cmd);
    // Times are in ticks; plain IDENTIFY gets three times as long as the packet form.
    unsigned long deadline = jiffies + (cmd == WIN_IDENTIFY ? 1500 : 500);
    do {
        if (time_after(jiffies, deadline)) return 1;
        ide_delay_50ms();
    } while (ide_in(h, status_reg) & BUSY_STAT);
    ide_delay_50ms();
    // The drive answered but offers no data. Result 2 makes the callers go on to the packet
    // command, whereas 1, silence, does not.
    if ((ide_in(h, IDE_STATUS) & BAD_STAT) != DRQ_STAT) return 2;

    u16* id;
    {
        irq_save_guard guard;
        id = static_cast<u16*>(kmalloc(512, gfp_atomic));
        if (!id) {
            printk("<4>(ide-probe::do_identify) Out of memory.\n");
            drive->present = 0;
            return 0;
        }
        ide_input_data(drive, id, SECTOR_WORDS);
    }
    ppc_generic_ide_fix_driveid(id);
    // The drive owns its block, so the one from an earlier probe is released before the new one
    // takes its place.
    kfree(drive->id);
    drive->id = id;
    if (id[156] == 0x4d42) printk("%s: drive->id->word156 == 0x%04x \n", drive->name, id[156]);
    if (!drive->forced_lun) drive->last_lun = id[126] & 7;
    // ATA strings arrive with the bytes of each word exchanged, so swapping is the normal case.
    int bswap = 1;
    if (cmd == WIN_PIDENTIFY) {
        const char* m = ide_id_model(id);
        // The prefix is compared before ide_fixstring touches the text. These models send their
        // strings in reading order, and swapping would garble them.
        if ((m[0] == 'N' && m[1] == 'E') || (m[0] == 'F' && m[1] == 'X') ||
            (m[0] == 'P' && m[1] == 'i'))
            bswap ^= 1;
    }
    ide_fixstring(reinterpret_cast<u8*>(&id[27]), 40, bswap);
    ide_fixstring(reinterpret_cast<u8*>(&id[23]), 8, bswap);
    ide_fixstring(reinterpret_cast<u8*>(&id[10]), 20, bswap);
    // Ended before anything prints it: the device need not have.
    reinterpret_cast<char*>(&id[27])[39] = 0;
    if (model_has(drive, NEST_MODEL)) {
        // The block goes, so the probe learns from this bit that the NEST needs enabling.
        drive->nest = 1;
        kfree(drive->id);
        drive->id = nullptr;
        drive->present = 0;
        return 0;
    }
    printk("%s: %s, ", drive->name, ide_id_model(id));
    drive->present = 1;
    if (cmd == WIN_PIDENTIFY) {
        // Bits 8 to 12 of word 0 carry the device type: 0x8580 gives 5.
        int type = (id[0] >> 8) & 0x1f;
        printk("ATAPI ");
        if (type == ide_floppy) {
            if (model_has(drive, "CD-ROM")) {
                type = ide_cdrom;
            } else {
                if (!model_has(drive, "oppy") && !model_has(drive, "poyp") &&
                    !model_has(drive, "ZIP"))
                    printk("cdrom or floppy?, assuming ");
                // Media still holds the value from before this probe, so "hdc=cdrom" on the
                // command line settles the doubtful case. This is why media is assigned only at
                // the end.
                if (drive->media == ide_cdrom)
                    type = ide_cdrom;
                else
                    printk("FLOPPY");
            }
        }
        if (type == ide_cdrom) {
            drive->removable = 1;
            // The opposite correction: a device that reports itself as a CD-ROM but is named ZIP
            // is handled as a floppy.
            if (!model_has(drive, "CD-ROM") && model_has(drive, "ZIP")) {
                printk("FLOPPY");
                type = ide_floppy;
            } else {
                printk("CD/DVD-ROM");
            }
        } else if (type == ide_tape) {
            printk("TAPE");
        } else if (type == ide_optical) {
            printk("OPTICAL");
            drive->removable = 1;
        } else if (type != ide_floppy) {
            printk("UNKNOWN (type %d)", type);
        }
        printk(" drive\n");
        drive->media = u8(type);
        return 0;
    }
    if (id[0] & 0x80) drive->removable = 1;
    if (drive_is_flashcard(drive)) {
        // A CompactFlash adapter has no slave.
        ide_drive* other = &h->drives[drive == &h->drives[0] ? 1 : 0];
        // The other position stays open to probing if it was itself declared as flash on the
        // command line.
        if (!other->ata_flash) {
            other->present = 0;
            other->noprobe = 1;
        }
    }
    drive->media = ide_disk;
    printk("ATA DISK drive\n");
    if (h->quirkproc) drive->quirk = h->quirkproc(drive);
    return 0;
}

int ide_try_identify(ide_drive* drive, u8 cmd) {
    hwif* h = drive->hwif;
    unsigned long cookie = 0;
    // The line is searched for only when it is unknown and the control register can switch the
    // drive's interrupt on and off.
    bool probing = h->io_ports[IDE_CONTROL] && !h->irq;
    if (probing) {
        cookie = probe_irq_on();
        // Written without bit 1, so the drive may raise its interrupt when the command completes
        // and probe_irq_off can see which line fired.
        ide_out(h, IDE_CONTROL, drive->ctl);
    }
    int rc = ide_identify_drive(drive, cmd);
    if (probing) {
        // Silences the drive again and clears its request by reading the status before the probe
        // result is collected.
        ide_out(h, IDE_CONTROL, drive->ctl | 2);
        ide_status(drive);
        ide_udelay(5);
        int irq = probe_irq_off(cookie);
        if (!h->irq) {
            // Only a positive result is stored. Otherwise irq stays 0 and the next attempt probes
            // again.
            if (irq > 0)
                h->irq = irq;
            else
                printk("%s: IRQ probe failed (0x%lx)\n", drive->name, cookie);
        }
    }
    return rc;
}

// After work on the second drive the first is selected again, so the interface is left on unit 0.
void select_unit0(hwif* h) {
    ide_drive* d0 = &h->drives[0];
    ide_select_drive(d0);
    ide_delay_50ms();
}

// 0 identified, 1 no answer, 2 answered without data, 3 nothing there, 4 not attempted.
int ide_do_probe(ide_drive* drive, u8 cmd) {
    hwif* h = drive->hwif;
    bool unit1 = drive == &h->drives[1];
    // A drive already known as non-disk skips plain IDENTIFY; 4 is at least 2, so the callers
    // continue with the packet command.
    if (drive->present && drive->media != ide_disk && cmd == WIN_IDENTIFY) return 4;
    printk("probing for %s: present=%d, media=%d, probetype=%s\n", drive->name, drive->present,
           drive->media, cmd == WIN_IDENTIFY ? "ATA" : "ATAPI");
    ide_delay_50ms();
    ide_select_drive(drive);
    ide_delay_50ms();
    // With no device there the select register does not hold what was written. A drive declared
    // present is tried regardless.
    if (ide_in(h, IDE_SELECT) != drive->select && !drive->present) {
        if (unit1) select_unit0(h);
        return 3;
    }
    int rc;
    u8 stat = ide_status(drive);
    // ATAPI devices need not show ready before their first packet command, so that form is sent
    // without the ready check.
    if (ide_ok_stat(stat, READY_STAT, BUSY_STAT) || drive->present || cmd == WIN_PIDENTIFY) {
        rc = ide_try_identify(drive, cmd);
        if (rc) rc = ide_try_identify(drive, cmd);
        // Only a packet device that stayed silent twice is reset, and not if it was given
        // "noautotune".
        if (rc == 1 && cmd == WIN_PIDENTIFY && drive->autotune != 2) {
            printk("%s: no response (status = 0x%02x), resetting drive\n", drive->name,
                   ide_status(drive));
            ide_delay_50ms();
            ide_out(h, IDE_SELECT, drive->select);
            ide_delay_50ms();
            ide_out(h, IDE_COMMAND, WIN_SRST);
            unsigned long deadline = jiffies + WAIT_WORSTCASE;
            while ((ide_status(drive) & BUSY_STAT) && time_before(jiffies, deadline))
                ide_delay_50ms();
            rc = ide_try_identify(drive, cmd);
        }
        if (rc == 1) printk("%s: no response (status = 0x%02x)\n", drive->name, ide_status(drive));
        if (h->hw.ack_intr) h->hw.ack_intr(h);
        // Reading the status clears an interrupt still pending from the probe.
        ide_status(drive);
    } else {
        rc = 3;
    }
    if (unit1) select_unit0(h);
    return rc;
}

void ide_enable_nest(ide_drive* drive) {
    hwif* h = drive->hwif;
    printk("%s: enabling %s -- ", h->name, NEST_MODEL);
    ide_select_drive(drive);
    ide_delay_50ms();
    ide_out(h, IDE_COMMAND, EXABYTE_ENABLE_NEST);
    unsigned long deadline = jiffies + WAIT_WORSTCASE;
    do {
        if (time_after(jiffies, deadline)) {
            printk("failed (timeout)\n");
            return;
        }
        ide_delay_50ms();
    } while (ide_status(drive) & BUSY_STAT);
    ide_delay_50ms();
    u8 stat = ide_status(drive);
    if (!(stat & BAD_STAT))
        printk("success\n");
    else
        printk("failed (status = 0x%02x)\n", stat);
    // ide_identify_drive dropped the block when it saw the NEST, so the drive has to be identified
    // afresh, even if enabling it reported an error.
    if (ide_do_probe(drive, WIN_IDENTIFY) >= 2) ide_do_probe(drive, WIN_PIDENTIFY);
}

void probe_for_drive(ide_drive* drive) {
    if (drive->noprobe) return;
    // ide_identify_drive sets this bit during the probe below, so an old value must not survive.
    drive->nest = 0;
    if (ide_do_probe(drive, WIN_IDENTIFY) >= 2) ide_do_probe(drive, WIN_PIDENTIFY);
    if (drive->nest) {
        ide_enable_nest(drive);
        // The second probe may set the bit again; clearing it here limits enabling to one attempt.
        drive->nest = 0;
    }
    if (!drive->present) return;
    // Present without a block means that the drive was declared by option and did not identify
    // itself. Disks and CD-ROMs are kept on that word; other media are dropped.
    if (!drive->id) {
        if (drive->media == ide_disk)
            printk("%s: non-IDE drive, CHS=%d/%d/%d\n", drive->name, drive->cyl, drive->head,
                   drive->sect);
        else if (drive->media == ide_cdrom)
            printk("%s: ATAPI cdrom (?)\n", drive->name);
        else
            drive->present = 0;
    }
}

}  // namespace

extern "C" {

void ide_probe_hwif(hwif* h) {
    if (h->noprobe) return;
    // The second half of a four-drive pair shares the ports of a mate already found, so they are
    // neither checked nor claimed again.
    bool four = h->chipset == ide_4drives && h->mate && h->mate->present;
    if (!four && hwif_ports_busy(h)) {
        bool any = false;
        for (ide_drive& d : h->drives)
            if (d.present) {
                d.present = 0;
                printk("%s: ERROR, PORTS ALREADY IN USE\n", d.name);
                any = true;
            }
        if (!any) printk("%s: ports already in use, skipping probe\n", h->name);
        return;
    }
    bool masked_line = h->hw.ack_intr && h->irq;
    if (masked_line) disable_irq(h->irq);
    unsigned long flags;
    __save_flags_ptr(&flags);
    // The waits below compare jiffies, which stand still while the timer interrupt is blocked. The
    // caller's state is put back after the reset.
    __sti();
    for (ide_drive& d : h->drives) {
        probe_for_drive(&d);
        if (d.present && !h->present) {
            h->present = 1;
            if (!four) hwif_claim_ports(h);
        }
    }
    if (h->io_ports[IDE_CONTROL] && h->reset) {
        printk("%s: reset\n", h->name);
        // Bit 2 is the software reset: 12 sets it, and 8 releases it ten microseconds later.
        ide_out(h, IDE_CONTROL, 12);
        ide_udelay(10);
        ide_out(h, IDE_CONTROL, 8);
        unsigned long deadline = jiffies + WAIT_WORSTCASE;
        do {
            ide_delay_50ms();
        } while ((ide_in(h, IDE_STATUS) & BUSY_STAT) && time_before(jiffies, deadline));
    }
    __restore_flags(flags);
    if (h->hw.ack_intr && h->irq) {
        h->hw.ack_intr(h);
        enable_irq(h->irq);
    }
    for (ide_drive& d : h->drives)
        if (d.present && d.autotune == 1 && h->tuneproc) h->tuneproc(&d, 255);
}

u8 export_probe_for_drive(ide_drive* drive) {
    if (drive->noprobe) return drive->present;
    probe_for_drive(drive);
    return drive->present ? 1 : 0;
}

int ide_probe_init() {
    bool probe[MAX_HWIFS];
    // Taken before probing, because ide_probe_hwif sets present and the setup loop could no longer
    // tell new interfaces from old ones.
    for (int i = 0; i < MAX_HWIFS; ++i) probe[i] = !ide_hwifs[i].present;
    for (int i = 0; i < MAX_HWIFS; ++i)
        if (probe[i]) ide_probe_hwif(&ide_hwifs[i]);
    // Setup starts only after every probe has finished, so the state of the mates is known by
    // then.
    for (int i = 0; i < MAX_HWIFS; ++i)
        if (probe[i]) ide_hwif_setup(&ide_hwifs[i]);
    static constinit ide_module probe_module = {IDE_PROBE_MODULE, ide_probe_init, nullptr,
                                                nullptr};
    // Registers the static record once; later calls find ide_probe set and leave it alone.
    if (!ide_probe) ide_probe = &probe_module;
    return 0;
}

}  // extern "C"
