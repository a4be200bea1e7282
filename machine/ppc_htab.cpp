// /proc/ppc_htab: the hashed page table's fill and counters, and the 604 performance
// monitor, with the short commands that reset or redirect them.
#include <asm/cputable.h>
#include <asm/fault.h>
#include <asm/mmu.h>
#include <asm/ppc_htab.h>
#include <asm/uaccess.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/sysctl.h>

namespace {
// Each read rebuilds the whole text through htab_report and copies out the slice at the file
// position, so a reader taking small pieces may see numbers from different moments. A write is
// matched by command prefix and changes the monitor registers or the reload, evict and miss totals
// that the next report shows. Both paths test feature_604_monitor before touching the registers,
// since other processors need not have them.
constexpr u32 mmcr0_kernel = 0x40000000, mmcr0_user = 0x20000000;
constexpr u32 mmcr0_pmc1_sel = 0x3f80, mmcr0_pmc2_sel = 0x3f;

u32 mmcr0_read() { u32 v; asm volatile("mfspr %0, 952" : "=r"(v)); return v; }
u32 pmc1_read() { u32 v; asm volatile("mfspr %0, 953" : "=r"(v)); return v; }
u32 pmc2_read() { u32 v; asm volatile("mfspr %0, 954" : "=r"(v)); return v; }
void mmcr0_write(u32 v) { asm volatile("mtspr 952, %0" ::"r"(v)); }
void pmc1_write(u32 v) { asm volatile("mtspr 953, %0" ::"r"(v)); }
void pmc2_write(u32 v) { asm volatile("mtspr 954, %0" ::"r"(v)); }

// The selector is MMCR0 bits 7 to 13 shifted down: the "dtlb" command stores 0x300, and 0x300 >> 7
// is 6, "dtlb miss".
const char* pmc1_event(u32 sel) {
    switch (sel) {
    case 0: return "none";
    case 1: return "cycles";
    case 5: return "ic miss";
    case 6: return "dtlb miss";
    default: return "unknown";
    }
}

const char* pmc2_event(u32 sel) {
    switch (sel) {
    case 0: return "none";
    case 1: return "cycles";
    case 5: return "load miss time";
    case 6: return "dc miss";
    case 7: return "itlb miss";
    default: return "unknown";
    }
}

// Walks the task list once per call, and htab_report calls it for each valid entry outside context
// 0, so the cost is entries times tasks. A task without an mm has no context to compare.
bool context_in_use(unsigned long context) {
    for_each_task(p)
        if (p->mm && p->mm->mmu_context == context) return true;
    return false;
}
}  // namespace

int htab_report(char* buf, int size) {
    int n = 0;
    auto add = [&](const char* fmt, auto... args) {
        // snprintf returns the length it wanted, so n can pass size. The test then drops later
        // pieces and keeps size - n positive; the final return clamps to size - 1.
        if (n < size) n += snprintf(buf + n, size - n, fmt, args...);
    };
    if (cpu_has_feature(feature_604_monitor)) {
        u32 mmcr0 = mmcr0_read(), pmc1 = pmc1_read(), pmc2 = pmc2_read();
        add("604 Performance Monitoring\nMMCR0\t\t: %08lx %s%s ", (unsigned long)mmcr0,
            mmcr0 & mmcr0_user ? "(user mode counted)" : "",
            mmcr0 & mmcr0_kernel ? "(kernel mode counted)" : "");
        add("\nPMC1\t\t: %08lx (%s)\nPMC2\t\t: %08lx (%s)\n", (unsigned long)pmc1,
            pmc1_event((mmcr0 >> 7) & 0x7f), (unsigned long)pmc2, pmc2_event(mmcr0 & 0x3f));
    }
    if (hash_table_size == 0) {
        add("%s", "No Hash Table used\n");
    } else {
        unsigned user = 0, kernel = 0, zombie = 0;
        for (const u32* pte = hash_table; pte < hash_table_end; pte += 2) {
            if (!(pte[0] & 0x80000000)) continue;
            u32 s = (pte[0] >> 7) & 0xffffff;
            // Recovers the context from a segment identifier of the form context * 897 * 16 +
            // 0x111 * segment. Context 1 in segment 2 gives 0x3a32; taking off 0x222 leaves
            // 0x3810, and the shift leaves 0x381, which is 897. 0xc3c81 is the inverse of 897
            // modulo 2^20, so the product below masks back to 1.
            u32 c = ((s - 0x111 * (s & 0xf)) >> 4) & 0xfffff;
            if (c == 0)
                kernel++;
            else if (context_in_use((c * 0xc3c81) & 0xfffff))
                user++;
            else
                zombie++;
        }
        // Entries take 8 bytes and buckets 64, so a 64 KB table has 8192 entries in 1024 buckets.
        // The branch above keeps the division by entries away from zero. Zombies do not count
        // towards the percentage.
        unsigned long entries = hash_table_size >> 3;
        add("PTE Hash Table Information\nSize\t\t: %luKb\nBuckets\t\t: %lu\nAddress\t\t: %08lx\n"
            "Entries\t\t: %lu\nUser ptes\t: %u\nKernel ptes\t: %u\nZombies\t\t: %u\n"
            "Percent full\t: %lu%%\n",
            (unsigned long)hash_table_size >> 10, (unsigned long)hash_table_size >> 6,
            (unsigned long)hash_table, entries, user, kernel, zombie,
            (unsigned long)(user + kernel) * 100 / entries);
        add("Reloads\t\t: %lu\nPreloads\t: %lu\nSearches\t: %u\nOverflows\t: %u\nEvicts\t\t: %lu\n",
            (unsigned long)htab_reloads, (unsigned long)htab_preloads, htab_hash_searches,
            primary_pteg_full, (unsigned long)htab_evicts);
    }
    add("Non-error misses: %lu\nError misses\t: %lu\n", (unsigned long)nonerror_misses,
        (unsigned long)error_misses);
    return n < size ? n : size - 1;
}

long htab_proc_read(file*, char* buffer, size_t count, long long* position) {
    char text[1024];
    long long n = htab_report(text, sizeof(text));
    long long pos = *position;
    // A position at or past the end returns 0, which a reader takes as end of file. A negative
    // one, which htab_proc_seek can store, gets the same answer.
    if (pos < 0 || pos >= n) return 0;
    size_t k = (long long)count < n - pos ? count : size_t(n - pos);
    if (user_write_block(buffer, text + pos, k)) return -EFAULT;
    *position = pos + (long long)k;
    return long(k);
}

long htab_proc_write(file*, const char* buffer, size_t count, long long*) {
    if (current->uid != 0) return -EACCES;
    char text[32];
    // At most 31 bytes are examined, leaving room for the terminator, but the full count is
    // returned so that the writer does not send the rest as another command.
    size_t n = count < sizeof(text) - 1 ? count : sizeof(text) - 1;
    if (user_read_block(text, buffer, n)) return -EFAULT;
    text[n] = 0;
    auto is = [&](const char* command) { return !strncmp(text, command, strlen(command)); };
    bool monitor = cpu_has_feature(feature_604_monitor);
    if (is("size ")) return -EBUSY;
    if (is("off") && monitor) mmcr0_write(0), pmc1_write(0), pmc2_write(0);
    if (is("reset")) {
        if (monitor) pmc1_write(0), pmc2_write(0);
        htab_reloads = htab_evicts = nonerror_misses = error_misses = 0;
    }
    if (is("user") && monitor)
        mmcr0_write((mmcr0_read() & ~(mmcr0_kernel | mmcr0_user)) | mmcr0_user), pmc1_write(0),
            pmc2_write(0);
    if (is("kernel") && monitor)
        mmcr0_write((mmcr0_read() & ~(mmcr0_kernel | mmcr0_user)) | mmcr0_kernel), pmc1_write(0),
            pmc2_write(0);
    // Clearing the selector field first leaves the other counter's event alone, and zeroing the
    // counter keeps counts of the former event out of the new one.
    if (is("dtlb") && monitor) mmcr0_write((mmcr0_read() & ~mmcr0_pmc1_sel) | 0x300), pmc1_write(0);
    if (is("ic miss") && monitor) mmcr0_write((mmcr0_read() & ~mmcr0_pmc1_sel) | 0x280), pmc1_write(0);
    if (is("load miss time") && monitor) mmcr0_write((mmcr0_read() & ~mmcr0_pmc2_sel) | 5), pmc2_write(0);
    if (is("itlb") && monitor) mmcr0_write((mmcr0_read() & ~mmcr0_pmc2_sel) | 7), pmc2_write(0);
    if (is("dc miss") && monitor) mmcr0_write((mmcr0_read() & ~mmcr0_pmc2_sel) | 6), pmc2_write(0);
    return long(count);
}

long long htab_proc_seek(file* f, long long offset, int origin) {
    long long& position = sysctl_file_position(f);
    switch (origin) {
    case 0: position = offset; break;
    case 1: position += offset; break;
    default: return -EINVAL;
    }
    return position;
}
