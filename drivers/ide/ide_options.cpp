// The "ide..." and "hd..." words of the command line.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/init.h>
#include <tavek/boot_options.h>

namespace {

// Turns one command-line word at a time into settings in the drive and interface tables, which the
// probe reads later. ide_setup picks the branch by the word's prefix, and the branch hands the
// part from '=' on to ide_match_parm, whose result is negative for a keyword, positive for a count
// of numbers and zero for no match. The branches return a code that decides how ide_setup ends the
// line it began to print.
const char* const drive_keywords[] = {"none", "noprobe", "nowerr", "cdrom", "serialize",
                                      "autotune", "noautotune", "slow", "swapdata", "bswap",
                                      "flash", "remap", "noremap", "scsi", nullptr};
// The order is part of the code: a match yields minus the one-based position, so "noprobe" is -1
// and "nohighio" is -19. A word inserted in the middle shifts the cases in hwif_word.
const char* const hwif_keywords[] = {"noprobe", "serialize", "autotune", "noautotune", "reset",
                                     "dma", "ata66", "minus8", "minus9", "minus10", "four",
                                     "qd65xx", "ht6560b", "cmd640_vlb", "dtc2278", "umc8672",
                                     "ali14xx", "dc4030", "nohighio", nullptr};

void serialize(int index) {
    hwif* h = &ide_hwifs[index];
    // Flipping the lowest bit pairs 0 with 1, 2 with 3 and so on; both sides are linked so that
    // either finds the other.
    hwif* mate = &ide_hwifs[index ^ 1];
    h->mate = mate;
    mate->mate = h;
    h->serialized = mate->serialized = 1;
}

int drive_word(char* s) {
    // The letter must already be checked to lie in a to p. "hdc" gives n = 2, hence interface 1,
    // first drive.
    int n = s[2] - 'a';
    hwif* h = &ide_hwifs[n / 2];
    ide_drive* d = &h->drives[n % 2];
    int vals[3];
    if (s[3] == '=' && !strncmp(s + 4, "ide-", 4)) {
        // Nine characters hold "ide-cdrom" exactly; longer names are cut, and the next line ends
        // the text because strncpy does not when it fills the space.
        strncpy(d->driver_req, s + 4, 9);
        d->driver_req[9] = 0;
        return 0;
    }
    if (!strncmp(s + 3, "lun", 3)) {
        if (ide_match_parm(s + 6, nullptr, vals, 1) != 1) return -1;
        if (vals[0] >= 0 && vals[0] <= 7) {
            d->last_lun = vals[0];
            // Keeps ide_identify_drive from replacing last_lun with the value in the
            // identification block.
            d->forced_lun = 1;
        } else {
            printk(" -- BAD LAST LUN! Expected value from 0 to 7");
        }
        return 0;
    }
    switch (ide_match_parm(s + 3, drive_keywords, vals, 3)) {
    case -1: d->nobios = 1; d->noprobe = 1; return 0;
    case -2: d->noprobe = 1; return 0;
    // Describing a drive also turns probing of its interface back on, undoing an earlier "noprobe"
    // for that interface.
    case -3: d->bad_wstat = BAD_R_STAT; h->noprobe = 0; return 0;
    case -4: d->present = 1; d->media = ide_cdrom; h->noprobe = 0; return 0;
    case -5:
        printk(" -- USE \"ide%d=serialize\" INSTEAD", n / 2);
        serialize(n / 2);
        return 0;
    // 1 makes ide_probe_hwif call the tuning hook for the drive; 2 prevents that and also the
    // reset of a silent ATAPI device in ide_do_probe.
    case -6: d->autotune = 1; return 0;
    case -7: d->autotune = 2; return 0;
    case -8: d->slow = 1; return 0;
    case -9: case -10: d->bswap = 1; return 0;
    case -11: d->ata_flash = 1; return 0;
    case -12: d->remap_sector0 = 1; return 0;
    case -13: d->remap_sector0 = 2; return 0;
    case -14: d->scsi = 0; return -1;
    // Three numbers are cylinders, heads and sectors. One or two numbers match no case and are a
    // bad option.
    case 3:
        d->media = ide_disk;
        d->cyl = d->bios_cyl = u32(vals[0]);
        d->head = d->bios_head = u8(vals[1]);
        d->sect = d->bios_sect = u8(vals[2]);
        d->present = 1;
        d->forced_geom = 1;
        h->noprobe = 0;
        return 0;
    default: return -1;
    }
}

// 0 done, -1 bad option, 1 already reported and finished.
int hwif_word(char* s) {
    if (s[3] < '0' || s[3] > '7') return -1;
    int index = s[3] - '0';
    hwif* h = &ide_hwifs[index];
    int vals[3];
    int r = ide_match_parm(s + 4, hwif_keywords, vals, 3);
    // Numbers and the keywords past -10 settle what the interface is, so they are refused once a
    // chipset is set.
    if (r > 0 || r < -10) {
        if (h->chipset) return -1;
        // These keywords are accepted on ide0 alone, and ide1 must still be free of a chipset.
        // Position -18, "dc4030", is exempt from both conditions.
        if ((r <= -11 && r >= -17) || r == -19) {
            if (index != 0) {
                printk("-- NOT SUPPORTED ON ide%d", index);
                printk("\n");
                return 1;
            }
            if (ide_hwifs[1].chipset) return -1;
        }
        printk("\n");
    }
    switch (r) {
    case -19:
        h->no_highio = 1;
        printk("%s: disabled high i/o capability\n", h->name);
        return 0;
    case -18: case -17: case -16: case -15: case -14: case -13: case -12: case -11:
        printk(" -- SUPPORT NOT CONFIGURED IN THIS KERNEL\n");
        return 1;
    case -10: case -9: case -8: return -1;
    case -7:
        h->udma_four = 0;
        printk("-- NOT SUPPORTED ON ide%d", index);
        return 0;
    case -6: h->autodma = 1; return 0;
    case -5: h->reset = 1; return 0;
    case -4: h->drives[0].autotune = h->drives[1].autotune = 2; return 0;
    case -3: h->drives[0].autotune = h->drives[1].autotune = 1; return 0;
    case -2: serialize(index); return 0;
    case -1: h->noprobe = 1; return 0;
    case 1: case 2: case 3: {
        // Only a third number supplies an interrupt: "ide2=0x1e8,0x3ee,11" gives 11. With fewer
        // numbers it stays 0, which lets ide_try_identify look for the line.
        int irq = r == 3 ? vals[2] : 0;
        h->hw.irq = irq;
        // The platform has no hook that builds register addresses from port numbers, so
        // the addresses stay as they are.
        memcpy(h->io_ports, h->hw.io_ports, sizeof(h->io_ports));
        h->chipset = ide_generic;
        h->irq = irq;
        h->noprobe = 0;
        return 0;
    }
    default: return -1;
    }
}

}  // namespace

extern "C" {

int ide_match_parm(const char* s, const char* const* keywords, int* vals, int max_vals) {
    if (*s++ != '=') return 0;
    // Counting from one keeps the first keyword apart from 0, which means no match.
    if (keywords)
        for (int k = 0; keywords[k]; ++k)
            if (!strcmp(s, keywords[k])) return -(k + 1);
    int n = 0;
    while (n < max_vals) {
        const char* start = s;
        int v = 0;
        if (s[0] == '0' && s[1] == 'x') {
            s += 2;
            const char* digits = "0123456789abcdef";
            const char* hex;
            while (*s && (hex = strchr(digits, *s))) {
                if (v > 0x7ffffff) return 0;   // a value past 31 bits is no value
                v = v * 16 + int(hex - digits), ++s;
            }
            if (s == start + 2) return 0;
        } else {
            while (*s >= '0' && *s <= '9') {
                int digit = *s++ - '0';
                // Tests before multiplying, so v cannot overflow: 214748364 followed by 7 is
                // accepted as 2147483647, followed by 8 it is refused.
                if (v > (0x7fffffff - digit) / 10) return 0;
                v = v * 10 + digit;
            }
            if (s == start) return 0;
        }
        vals[n++] = v;
        // One separator may also end the text, so "=1,2," still counts two numbers.
        if (*s == ',' || *s == ';') ++s;
        if (!*s) return n;
    }
    // All places are filled; text left over makes the whole option invalid.
    return *s ? 0 : n;
}

int __init ide_setup(char* s) {
    // Returning 0 declines the word and 1 consumes it, even when it was reported as bad.
    if (!strncmp(s, "hd", 2) && s[2] == '=') return 0;
    if (strncmp(s, "ide", 3) && strncmp(s, "hd", 2)) return 0;
    printk("ide_setup: %s", s);
    // Comes before the parsing because the branches below store into the interface tables.
    ide_data_init();
    if (!strcmp(s, "ide=doubler")) {
        printk(" : Enabled support for IDE doublers\n");
        ide_doubler_on = 1;
        return 1;
    }
    if (!strcmp(s, "ide=nodma")) {
        printk("IDE: Prevented DMA\n");
        ide_noautodma = 1;
        return 1;
    }
    int rc;
    if (s[0] == 'h') {
        if (s[2] < 'a' || s[2] > 'p')
            rc = -1;
        else
            rc = drive_word(s);
    } else if (!strncmp(s, "idebus", 6)) {
        int vals[1];
        if (ide_match_parm(s + 6, nullptr, vals, 1) != 1) {
            rc = -1;
        } else {
            // A speed outside the range is reported and ignored, but still counts as handled, so
            // "BAD OPTION" is not printed as well.
            if (vals[0] >= 20 && vals[0] <= 66)
                idebus_speed = vals[0];
            else
                printk(" -- BAD BUS SPEED! Expected value from 20 to 66");
            rc = 0;
        }
    } else {
        rc = hwif_word(s);
    }
    // A result of 1 prints nothing more, because hwif_word has already ended the line.
    if (rc == 0) printk("\n");
    else if (rc < 0) printk(" -- BAD OPTION\n");
    return 1;
}
BOOT_OPTION(25, "", ide_setup);

}  // extern "C"
