// /proc/cpuinfo: the processor's block from its table row and version register, then the
// board's block; and the byte order of an ATA drive-identification block.
#include <tavek/seq_file.h>
#include <asm/cpuinfo.h>
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <tavek/export.h>
#include <tavek/kernel.h>

// The sequence has two elements: the first prints the processor's lines, the second leaves the
// rest to the board's cpuinfo_lines hook if one is set. Start and next pass the element number off
// as a pointer, and show picks its block by it. Separately, ppc_generic_ide_fix_driveid converts
// an identification block in place, so a second run on the same block would undo the first.
extern "C" constexpr seq_operations cpuinfo_op = {
    .start = cpuinfo_start,
    .stop = cpuinfo_stop,
    .next = cpuinfo_next,
    .show = cpuinfo_show,
};

int cpuinfo_cpu_line(char* buf, int size, const processor_spec* row, u32 pvr) {
    // Only the table's catch-all row has a zero mask, so a processor without a row of its own
    // shows its raw version register.
    if (row->version_mask) return snprintf(buf, size, "cpu\t\t: %s\n", row->display_name);
    return snprintf(buf, size, "cpu\t\t: unknown (%08x)\n", pvr);
}

int cpuinfo_revision_line(char* buf, int size, u32 pvr) {
    u32 version = pvr >> 16;
    short major, minor;
    // For example, 0x00200011 gives 1 + 1 = 2 and 1, printed as 2.1; in the next branch 0x10080200
    // gives 2 - 1 = 1 and 0, printed as 1.0.
    if (version == 0x0020) {
        major = short(((pvr >> 4) & 0xf) + 1), minor = short(pvr & 0xf);
    } else if (version == 0x1008) {
        major = short(((pvr >> 8) & 0xff) - 1), minor = short(pvr & 0xff);
    } else {
        major = short((pvr >> 8) & 0xff), minor = short(pvr & 0xff);
    }
    return snprintf(buf, size, "revision\t: %hd.%hd (pvr %04x %04x)\n", major, minor, version,
                    pvr & 0xffff);
}

int cpuinfo_bogomips_line(char* buf, int size, unsigned long lpj) {
    // With lpj 249856 the parts are 49 and 4997 % 100 = 97, printed as 49.97.
    return snprintf(buf, size, "bogomips\t: %lu.%02lu\n", lpj / 5000, (lpj / 50) % 100);
}

void* cpuinfo_start(seq_file*, long long* position) {
    if (*position < 0 || *position > 1) return nullptr;
    // One is added because a null pointer ends the sequence: positions 0 and 1 become elements 1
    // and 2.
    return reinterpret_cast<void*>(long(*position) + 1);
}

void* cpuinfo_next(seq_file* m, void*, long long* position) {
    ++*position;
    return cpuinfo_start(m, position);
}

void cpuinfo_stop(seq_file*, void*) {}

int cpuinfo_show(seq_file* m, void* element) {
    if (reinterpret_cast<long>(element) == 2)
        return ppc_md.cpuinfo_lines ? ppc_md.cpuinfo_lines(m) : 0;
    u32 pvr;
    asm("mfpvr %0" : "=r"(pvr));
    char line[64];
    cpuinfo_cpu_line(line, sizeof(line), cur_cpu_spec[0], pvr);
    seq_printf(m, "%s", line);
    // An error from this hook ends the block before the revision and bogomips lines.
    if (ppc_md.percpu_cpuinfo_lines)
        if (int error = ppc_md.percpu_cpuinfo_lines(m, 0)) return error;
    cpuinfo_revision_line(line, sizeof(line), pvr);
    seq_printf(m, "%s", line);
    cpuinfo_bogomips_line(line, sizeof(line), loops_per_jiffy);
    seq_printf(m, "%s", line);
    return 0;
}

// The identification block arrives as little-endian words; pairs of single-byte fields stay
// as they are, and the capacities are one value over several words.
void ppc_generic_ide_fix_driveid(u16* id) {
    auto le16 = [](u16 w) { return u16(w << 8 | w >> 8); };
    for (int i = 0; i < 256; i++) {
        switch (i) {
        case 47: case 49: case 51: case 52: case 59: case 255: break;
        case 60: {
            const u8* b = reinterpret_cast<const u8*>(&id[60]);
            // Read bytewise before either word is overwritten: bytes 78 56 34 12 give 0x12345678,
            // stored as 0x1234 then 0x5678.
            u32 v = u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
            id[60] = u16(v >> 16), id[61] = u16(v);
            i = 61;
            break;
        }
        case 100: {
            const u8* b = reinterpret_cast<const u8*>(&id[100]);
            u64 v = 0;
            for (int k = 7; k >= 0; k--) v = v << 8 | b[k];
            for (int k = 0; k < 4; k++) id[100 + k] = u16(v >> (48 - 16 * k));
            // Words 101 to 103 are already done; the loop's increment moves on to 104.
            i = 103;
            break;
        }
        default: id[i] = le16(id[i]);
        }
    }
}

EXPORT_SYMBOL(ppc_generic_ide_fix_driveid);
