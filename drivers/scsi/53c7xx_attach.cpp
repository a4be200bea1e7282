// 53c7xx: register access, attach, chip set-up and reset, command records, the self test
// and the option slots.
#include "53c7xx.h"
#include <tavek/boot_options.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/timer.h>
#include <amiga/amigahw.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <ruze/ruze.h>
#include <asm/system.h>

// Brings up a chip and supplies the memory it works in. Attach takes a two-page uncached block,
// lays out host record, program copy, probe command record and schedule in it, and passes on to
// set-up, which applies the boot options, binds the program, resets the chip, connects the
// interrupt and runs the self test. The boot option has to be parsed before that, since hosts
// consume its slots one after another. Later commands draw their records from a free list that
// grows as new devices appear. Other code reaches the registers through the four access functions,
// whose barriers keep accesses in order.
scsi_host* ncr53c7xx_first_host;
scsi_host_template* ncr53c7xx_the_template;

namespace {

// Byte registers sit in reversed order within each 32-bit word: register 0x00 is at offset 3 and
// ISTAT, 0x21, at offset 0x22. Full-word accesses need no such swap.
volatile u8* reg_address(scsi_host* host, unsigned reg) {
    return reinterpret_cast<volatile u8*>(host->base) + (reg ^ 3);
}

// Eight option slots, filled by the "53c7xx=" boot option (empty without it: every lookup
// then fails).
char option_buffer[200];
const char* option_slots[8];
bool option_used[8];

// A number wider than 32 bits would leave an arbitrary pattern of option bits: it reads as
// no number (-1), which set-up refuses.
long option_number(const char* p) {
    // The prefix picks the base and the first character that is no digit in it ends the number:
    // "0x10" gives 16, "010" gives 8, "12ab" gives 12.
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) base = 16, p += 2;
    else if (p[0] == '0') base = 8;
    u64 v = 0;
    for (; *p; p++) {
        int d = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10 : 99;
        if (d >= base) break;
        v = v * u64(base) + u64(d);
        // Checked after each digit, so the 64-bit sum itself cannot overflow before the value is
        // refused.
        if (v > 0xffffffffull) return -1;
    }
    return long(s32(u32(v)));
}

void release_page(void* real, int) {
    unsigned long a = reinterpret_cast<unsigned long>(real) & PAGE_MASK;
    // The page goes back to normal caching before it is freed, because its next user knows nothing
    // of the uncached mode.
    kernel_set_cachemode(a, PAGE_SIZE, 0);
    free_pages(a, 0);
}

// First address at or above p that is 8 modulo 256: the program's byte arithmetic on a DSA
// must not carry out of its low byte inside the DSA code.
u8* align_record(u8* p) {
    // Low byte 0x00 moves up to 0x08 and 0x08 stays. 0x09 is first rounded to 0x0c, and adding 255
    // then carries into the next 256 bytes, giving 0x108. At most 255 bytes are skipped, which the
    // size sums of attach and allocate_cmd allow for.
    unsigned long a = (reinterpret_cast<unsigned long>(p) + 3) & ~3ul;
    if ((a & 0xff) > 8) a += 255;
    return reinterpret_cast<u8*>((a & ~0xfful) + 8);
}

// The option slots this host takes, in their order. A number-less "opthi" or "optlo" would
// make its value -1, every option bit (probe only, tests only and the rest): it is refused.
void apply_option_slots(scsi_host* host, NCR53c7x0_host* h) {
    long value;
    if (ncr53c7xx_find_option("noasync", &value)) {
        h->options |= OPTION_NO_ASYNC;
        h->options &= ~(OPTION_SYNCHRONOUS | OPTION_ALWAYS_SYNCHRONOUS);
    }
    if (ncr53c7xx_find_option("nosync", &value)) h->options &= ~(OPTION_SYNCHRONOUS | OPTION_ALWAYS_SYNCHRONOUS);
    if (ncr53c7xx_find_option("nodisconnect", &value)) h->options &= ~OPTION_DISCONNECT;
    // Run after the plain words so that this host's slots are closed and the following host starts
    // behind them. The number options still follow, in whatever slots are left open.
    ncr53c7xx_find_option("next", &value);
    static const char* const words[2] = {"opthi", "optlo"};
    for (int i = 0; i < 2; i++) {
        if (!ncr53c7xx_find_option(words[i], &value)) continue;
        if (value == -1) {
            printk("scsi%d : %s needs a number, ignored\n", host->host_no, words[i]);
            continue;
        }
        // The high half replaces the whole word, low half included, which is why it is taken
        // before "optlo"; the other way round the low bits would be lost.
        if (i == 0) h->options = u64(u32(value)) << 32;
        else h->options |= u64(s64(value));
    }
}

} // namespace

// The barrier after the access keeps it ahead of the next one, which matters where one register
// write prepares another, as in the reset sequence.
u8 ncr_read8(scsi_host* host, unsigned reg) {
    u8 v = *reg_address(host, reg);
    io_barrier();
    return v;
}

void ncr_write8(scsi_host* host, unsigned reg, u8 value) {
    *reg_address(host, reg) = value;
    io_barrier();
}

u32 ncr_read32(scsi_host* host, unsigned reg) {
    u32 v = *reinterpret_cast<volatile u32*>(host->base + reg);
    io_barrier();
    return v;
}

void ncr_write32(scsi_host* host, unsigned reg, u32 value) {
    *reinterpret_cast<volatile u32*>(host->base + reg) = value;
    io_barrier();
}

// The chip works with physical addresses, so whatever is put in its registers or in memory its
// program reads has to pass through here.
u32 ncr_phys(const volatile void* p) { return u32(__pa(p)); }
void* ncr_virt(u32 phys) { return __va(phys); }

extern "C" {

// The ranges meet without overlapping: 25000000 gives 2 and 25000001 gives 1. A clock below
// 16666667 or above 66000000 gives -1, which is not a usable factor.
int ncr53c7xx_clock_factor(int clock) {
    if (clock >= 16666667 && clock <= 25000000) return 2;
    if (clock > 25000000 && clock <= 37500000) return 1;
    if (clock > 37500000 && clock <= 50000000) return 0;
    if (clock > 50000000 && clock <= 66000000) return 3;
    return -1;
}

void ncr53c7xx_parse_options(const char* text) {
    strncpy(option_buffer, text, sizeof option_buffer - 1);
    option_buffer[sizeof option_buffer - 1] = 0;
    char* p = option_buffer;
    // "nosync,,next" fills slots 0 and 2 and leaves slot 1 null, which lookups skip. Text after
    // the eighth field is ignored.
    for (int slot = 0; slot < 8 && p; slot++) {
        char* comma = strchr(p, ',');
        if (comma) *comma = 0;
        if (*p) option_slots[slot] = p;
        p = comma ? comma + 1 : nullptr;
    }
    for (bool& u : option_used) u = false;
}

int __init ncr53c7xx_option(char* rest) {
    ncr53c7xx_parse_options(rest);
    return 1;
}
BOOT_OPTION(40, "53c7xx=", ncr53c7xx_option);

// Returns the slot number plus one, or 0 with value untouched. Matching looks at the beginning of
// the slot, and a slot that matched is used up, so it serves a single host.
int ncr53c7xx_find_option(const char* keyword, long* value) {
    size_t len = strlen(keyword);
    for (int i = 0; i < 8; i++) {
        if (option_used[i] || !option_slots[i]) continue;
        const char* s = option_slots[i];
        if (!strncmp(s, keyword, len)) {
            option_used[i] = true;
            // Taking "next" also retires the slots before it. With "nosync,next,nodisconnect" the
            // first host takes slot 0 and then closes slots 0 and 1, so the second host begins at
            // "nodisconnect".
            if (strcmp(keyword, "next") == 0)
                for (int k = 0; k < i; k++) option_used[k] = true;
            *value = s[len] == ':' && s[len + 1] >= '0' && s[len + 1] <= '9' ? option_number(s + len + 1) : -1;
            return i + 1;
        }
        // An unused "next" is the end of this host's share. The test stands after the match, or a
        // search for "next" itself would fail here.
        if (!strncmp(s, "next", 4)) return 0;
    }
    return 0;
}

// Interrupts are masked so that no handler meets a half-programmed chip. The interrupt enables are
// written last, when the other registers are set.
void ncr53c7xx_soft_reset(scsi_host* host) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    irq_save_guard guard;
    // The first write raises the reset bit in ISTAT and the second drops it. The reset wipes the
    // chip's settings, so the registers below are all written anew.
    ncr_write8(host, ISTAT_REG, 0x40);
    ncr_write8(host, ISTAT_REG, 0);
    h->saved_dcntl = h->scsi_clock > 50000000 ? 0xe1 : 0x21;
    // The trace bit goes to the register only; saved_dcntl keeps the plain setting.
    ncr_write8(host, DCNTL_REG, u8(h->saved_dcntl | ((h->options & OPTION_DEBUG_TRACE) ? 0x10 : 0)));
    ncr_write8(host, CTEST7_REG, 0x12);
    ncr_write8(host, DMODE_REG, 0xe0);
    // The chip wants its ID as a bit, so ID 7 becomes 0x80. Set-up therefore fixes this_id before
    // the reset.
    ncr_write8(host, SCID_REG, u8(1 << host->this_id));
    ncr_write8(host, SBCL_REG, 0);
    ncr_write8(host, SCNTL1_REG, 0x20);
    // Parity takes two settings that must agree: the checking bit here and the matching interrupt
    // bit in SIEN below.
    ncr_write8(host, SCNTL0_REG, (h->options & OPTION_PARITY) ? 0xcc : 0xc4);
    ncr_write8(host, DIEN_REG, 0x3d);
    ncr_write8(host, SIEN_REG, u8(0xae | ((h->options & OPTION_PARITY) ? 0x01 : 0)));
}

// Forgets the queues without completing anything in them, so after a failure the outstanding
// commands must have been collected first. The free list is left alone, and the records it holds
// stay usable.
void ncr53c7xx_reset_state(scsi_host* host) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    irq_save_guard guard;
    for (int t = 0; t < 16; t++) {
        for (int l = 0; l < 8; l++) h->busy[t][l] = 0;
        ncr53c7xx_set_sync(host, t, 0, h->saved_scntl3, 0);
    }
    h->issue_queue = nullptr;
    h->running_list = nullptr;
    h->curr = nullptr;
    // An unused schedule slot is a NOP whose second word is filler. The program runs through these
    // and reaches the final jump to its wait for reselection. With can_queue 4, words 0 to 7 are
    // NOPs and words 8 and 9 the jump, which is the 40 bytes attach reserved.
    for (int i = 0; i < host->can_queue; i++) h->schedule[2 * i] = h->NOP_insn, h->schedule[2 * i + 1] = 0xdeadbeef;
    h->schedule[2 * host->can_queue] = 0x80080000;
    h->schedule[2 * host->can_queue + 1] = ncr_phys(h->script) + h->E_wait_reselect;
    h->reconnect_dsa_head = 0;
    h->addr_reconnect_dsa_head = ncr_phys(&h->reconnect_dsa_head);
    // One bit per target: with the option set, all sixteen are marked.
    h->initiate_sdtr = (h->options & OPTION_ALWAYS_SYNCHRONOUS) ? 0xffff : 0;
    h->talked_to = 0;
    h->idle = 1;
}

// Hands out a record from the free list, or null. The first command for a target and lun raises
// extra_allocate by the host's commands per lun, and the loop then makes that many records, one
// page apiece.
NCR53c7x0_cmd* allocate_cmd(Scsi_Cmnd* cmd) {
    scsi_host* host = cmd->host;
    NCR53c7x0_host* h = ncr_hostdata(host);
    if (h->options & OPTION_DEBUG_ALLOCATION)
        printk("scsi%d : num_cmds = %d, can_queue = %d\n         target = %d, lun = %d, %s\n", host->host_no,
               h->num_cmds, host->can_queue, int(cmd->target), int(cmd->lun),
               (h->cmd_allocated[cmd->target] & (1 << cmd->lun)) ? "already allocated" : "not allocated");
    if (!(h->cmd_allocated[cmd->target] & (1 << cmd->lun)) && cmd->device && cmd->device->has_cmdblocks) {
        if (h->extra_allocate + h->num_cmds < host->can_queue) h->extra_allocate += host->commands_per_lun;
        h->cmd_allocated[cmd->target] |= u8(1 << cmd->lun);
    }
    for (; h->extra_allocate > 0; h->extra_allocate--) {
        // The extra 260 bytes cover the move made by align_record. A scatter table of 64 gives
        // records of 2968 bytes, 3228 with the extra, which fits the page.
        int size = h->max_cmd_size + 260;
        if (size > int(PAGE_SIZE)) {
            printk("<3>53c7xx: allocate_cmd size > 4K\n");
            return nullptr;
        }
        unsigned long page = __get_free_page(gfp_atomic);
        // Leaving the loop here skips the decrement, so the records still owed are tried again at
        // the next call; meanwhile the free list may still serve this one.
        if (!page) break;
        memset(reinterpret_cast<void*>(page), 0, PAGE_SIZE);
        // The zeroes written by memset may still be in the cache. They are pushed to memory and
        // the lines dropped before the page becomes uncached, or stale lines could later overwrite
        // what the chip stored.
        cache_push(__pa(reinterpret_cast<void*>(page)), PAGE_SIZE);
        cache_clear(__pa(reinterpret_cast<void*>(page)), PAGE_SIZE);
        kernel_set_cachemode(page, PAGE_SIZE, 1);
        auto* c = reinterpret_cast<NCR53c7x0_cmd*>(align_record(reinterpret_cast<u8*>(page)));
        c->real = reinterpret_cast<void*>(page);
        c->size = size;
        c->free = release_page;
        // Interrupts are masked for the linking alone, not for the page allocation and clearing
        // above.
        irq_save_guard guard;
        c->next = h->free;
        h->free = c;
        h->num_cmds++;
    }
    irq_save_guard guard;
    NCR53c7x0_cmd* c = h->free;
    if (c) h->free = c->next;
    else
        printk("scsi%d : can't allocate command for target %d lun %d\n", host->host_no, int(cmd->target), int(cmd->lun));
    return c;
}

// Both tests start the chip and spin until test_completed changes. That needs the interrupt
// connected and interrupts open, so set-up calls this after request_irq and without a guard.
int ncr53c7xx_self_test(scsi_host* host) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    if (!h->idle) {
        printk("scsi%d : chip not idle, aborting tests\n", host->host_no);
        return -1;
    }
    if ((h->options & OPTION_DEBUG_TEST0) && h->state != STATE_DISABLED) {
        // These fields must be ready before the DSP write below, because that write starts the
        // program and its interrupt can come at once.
        h->idle = 0;
        h->test_completed = -1;
        h->test_source = 0xdeadbeef;
        h->test_dest = 0;
        h->test_running = 1;
        h->state = STATE_RUNNING;
        printk("scsi%d : test 1", host->host_no);
        ncr_write32(host, DSP_REG, ncr_phys(h->script) + h->E_test_1);
        printk(" started\n");
        unsigned long until = jiffies + 50;
        // The signed difference keeps the time limit right when jiffies wraps around.
        while (h->test_completed == -1 && long(jiffies - until) < 0) {}
        bool failed = true;
        // A time-out with the right value in test_dest means that the program ran and only its
        // interrupt went missing, hence the different message.
        if (h->test_completed == -1)
            printk("scsi%d : driver test 1 timed out%s\n", host->host_no,
                   h->test_dest == 0xdeadbeef ? " due to lost interrupt.\n         Please verify that the correct IRQ is being used for your board,\n" : "");
        else if (h->test_completed != 1)
            printk("scsi%d : test 1 bad interrupt value (%d)\n", host->host_no, h->test_completed);
        else if (h->test_dest != 0xdeadbeef)
            printk("scsi%d : driver test 1 read 0x%x instead of 0xdeadbeef indicating a\n         probable cache invalidation problem.  Please configure caching\n         as write-through or disabled\n",
                   host->host_no, h->test_dest);
        else
            failed = false;
        if (failed) {
            printk("scsi%d : DSP = 0x%p (script at 0x%p, start at 0x%x)\n", host->host_no,
                   ncr_virt(ncr_read32(host, DSP_REG)), static_cast<void*>(h->script), unsigned(h->E_test_1));
            printk("scsi%d : DSPS = 0x%x\n", host->host_no, ncr_read32(host, DSPS_REG));
            h->idle = 1;
            h->test_running = 0;
            return -1;
        }
        h->test_running = 0;
    }
    if (h->options & OPTION_DEBUG_TEST1) {
        // INQUIRY to targets 0-5 through a six-field table of the test-2 layout.
        static const u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
        alignas(16) static u8 data[36 + 16];
        static u8 identify, status, message;
        alignas(8) static u32 table[12];
        for (int target = 0; target < 6; target++) {
            if (!h->idle) {
                printk("scsi%d : chip not idle, aborting tests\n", host->host_no);
                return -1;
            }
            identify = 0x80;
            // Preset to 0xff, so that bytes the target never sent stand out when printed.
            status = message = 0xff;
            memset(data, 0, sizeof data);
            // Word 0 carries the target as a bit in its upper half and the transfer setting from
            // the sync table: target 3 with no setting gives 0x00080000. From word 2 on, the table
            // is pairs of byte count and physical address.
            table[0] = (1u << target) << 16 | u32(h->sync[target].select_indirect & 0xff00);
            table[2] = 1, table[3] = ncr_phys(&identify);
            table[4] = 6, table[5] = ncr_phys(inquiry);
            table[6] = 36, table[7] = ncr_phys(data);
            table[8] = 1, table[9] = ncr_phys(&status);
            table[10] = 1, table[11] = ncr_phys(&message);
            // This table and the buffers are in ordinary cached memory, unlike command records, so
            // what the chip reads is pushed out and what it writes is dropped from the cache
            // beforehand.
            cache_push(ncr_phys(table), sizeof table);
            cache_push(ncr_phys(&identify), 1);
            cache_push(ncr_phys(inquiry), 6);
            cache_clear(ncr_phys(data), sizeof data);
            // Pushed before being cleared: these single bytes share cache lines with other
            // variables, and clearing alone could discard their unsaved values.
            cache_push(ncr_phys(&status), 1);
            cache_push(ncr_phys(&message), 1);
            cache_clear(ncr_phys(&status), 1);
            cache_clear(ncr_phys(&message), 1);
            h->idle = 0;
            h->test_running = 2;
            h->test_completed = -1;
            h->state = STATE_RUNNING;
            ncr_write32(host, DSA_REG, ncr_phys(table));
            ncr_write32(host, DSP_REG, ncr_phys(h->script) + h->E_test_2);
            unsigned long until = jiffies + 500;
            while (h->test_completed == -1 && long(jiffies - until) < 0) {}
            ncr_write32(host, DSA_REG, 0);
            if (h->test_completed == 2) {
                // The last of the 36 bytes is given up for an ending zero. The printable part of
                // INQUIRY data, vendor and product, starts at byte 8.
                data[35] = 0;
                printk("scsi%d : test 2 INQUIRY to target %d, lun 0 : %s\n", host->host_no, target,
                       reinterpret_cast<char*>(data + 8));
                printk("scsi%d : status ", host->host_no);
                printk("%x", status);
                printk("\nscsi%d : message ", host->host_no);
                printk("%x", message);
                printk("\n");
            } else if (h->test_completed == 3) {
                // A target that does not answer is no failure; the loop goes on to the next one as
                // long as the chip is idle again.
                printk("scsi%d : test 2 no connection with target %d\n", host->host_no, target);
                if (!h->idle) {
                    printk("scsi%d : not idle\n", host->host_no);
                    return -1;
                }
            } else if (h->test_completed == -1) {
                printk("scsi%d : test 2 timed out\n", host->host_no);
                return -1;
            }
            h->test_running = 0;
        }
    }
    return 0;
}

// Returns 0, or -1 after undoing the host's registration. Once the interrupt is connected, the
// failure paths also free it, with the same host pointer that identifies this driver on a shared
// line.
int ncr53c7xx_setup_host(scsi_host* host) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    if (h->chip != 710 && h->chip != 770) {
        printk("scsi%d : chip type of %d is not supported yet, detaching.\n", host->host_no, h->chip);
        scsi_unregister(host);
        return -1;
    }
    h->init_fixup = ncr53c7xx_bind_script;
    h->dsa_fixup = ncr53c7xx_bind_dsa;
    h->soft_reset = ncr53c7xx_soft_reset;
    h->run_tests = ncr53c7xx_self_test;
    h->dstat_sir_intr = ncr53c7xx_dstat_sir_intr;
    h->init_save_regs = nullptr;
    // The program fetches these constants from memory by address, so they must be stored in the
    // record before it runs.
    h->NCR53c7xx_zero = 0;
    h->NCR53c7xx_msg_reject = 0x07;
    h->NCR53c7xx_msg_abort = 0x06;
    h->NCR53c7xx_msg_nop = 0x08;
    h->NOP_insn = 0x80000000;
    // Read before the revision check, so that options cannot bring back features which that check
    // turns off.
    apply_option_slots(host, h);
    h->dmode = h->chip == 700 || h->chip == 70066 ? 0x34 : 0x38;
    h->istat = h->chip / 100 == 8 ? 0x14 : 0x21;
    ncr_write8(host, DCNTL_REG, 0x21);
    ncr53c7xx_halt(host);
    host->this_id = 7;
    h->saved_ctest7 = ncr_read8(host, CTEST7_REG) & 0x05;
    int revision;
    // The upper four bits hold a single set bit that gives the revision: 0x40 shifts down to 4 and
    // means 2. Other patterns count as unknown and are treated as cautiously as revision 0.
    switch (ncr_read8(host, CTEST8_REG) >> 4) {
    case 1: revision = 0; break;
    case 2: revision = 1; break;
    case 4: revision = 2; break;
    case 8: revision = 3; break;
    default: revision = 255; break;
    }
    printk("scsi%d: Revision 0x%x\n", host->host_no, revision);
    if ((revision == 0 || revision == 255) &&
        (h->options & (OPTION_SYNCHRONOUS | OPTION_DISCONNECT | OPTION_ALWAYS_SYNCHRONOUS))) {
        printk("scsi%d: Disabling sync working and disconnect/reselect\n", host->host_no);
        h->options &= ~(OPTION_SYNCHRONOUS | OPTION_DISCONNECT | OPTION_ALWAYS_SYNCHRONOUS);
    }
    h->saved_dcntl = ncr_read8(host, DCNTL_REG);
    h->saved_dmode = ncr_read8(host, DMODE_REG);
    memset(h->cmd_allocated, 0, sizeof h->cmd_allocated);
    // The program has to be bound before ncr53c7xx_reset_state, which writes its entry for waiting
    // into the schedule, and before the tests, which start it.
    h->init_fixup(host);
    if (!ncr53c7xx_first_host) {
        ncr53c7xx_the_template = host->hostt;
        ncr53c7xx_first_host = host;
    }
    h->soft_reset(host);
    h->debug_count_limit = -1;
    h->resets = -1;
    ncr53c7xx_reset_state(host);
    // From here on the handler may be called, on a shared line even for another device, so the
    // chip and the host state are set up first.
    if (request_irq(host->irq, ncr53c7xx_intr, irqf_shared, "53c7xx", host)) {
        printk("scsi%d : IRQ%d not free, detaching\n", host->host_no, host->irq);
        scsi_unregister(host);
        return -1;
    }
    // With the tests-only option the host is detached even when the tests pass.
    if (h->run_tests(host) == -1 || (h->options & OPTION_DEBUG_TESTS_ONLY)) {
        free_irq(host->irq, host);
        scsi_unregister(host);
        return -1;
    }
    if (host->io_port) {
        if (!__request_region(&ioport_resource, u32(host->io_port), 128, "ncr53c7xx")) {
            free_irq(host->irq, host);
            scsi_unregister(host);
            return -1;
        }
        host->io_port_count = 128;
    }
    // The bit is BSY on the SCSI bus. Still set with no command running, it means something is
    // holding the bus, and a reset frees it.
    if (ncr_read8(host, SBCL_REG) & 0x20) {
        printk("scsi%d : bus wedge, doing SCSI reset\n", host->host_no);
        ncr53c7xx_hard_reset(host);
    }
    return 0;
}

int ncr53c7xx_attach(scsi_host_template* tpnt, int board, int chip, unsigned long base, int io_port, int irq,
                     int dma, long long options, int clock) {
    if (chip != 710 && chip != 770) {
        printk("scsi-ncr53c7xx : unsupported SCSI chip %d\n", chip);
        return -1;
    }
    // The schedule has one eight-byte slot for each command and one for the closing jump, so
    // can_queue 24 needs 200 bytes.
    int schedule_size = (tpnt->can_queue + 1) * 8, script_len = 2508, dsa_len = 488;
    u64 opts = u64(options) | OPTION_INTFLY;
    char chip_name[16];
    snprintf(chip_name, sizeof chip_name, "NCR53c%d", chip);
    printk("scsi-ncr53c7xx : %s at memory 0x%lx, io 0x%x, irq %d", chip_name, base, io_port, irq);
    if (dma == 255) printk("\n");
    else printk(", dma %d\n", dma);
    if (opts & OPTION_DEBUG_PROBE_ONLY) {
        printk("scsi-ncr53c7xx : probe only enabled, aborting initialization\n");
        return -1;
    }
    // Fixed part, DSA fields, then two sets of eight-byte transfer instructions. With a scatter
    // table of 64 that is 384 + 488 + 2 * 131 * 8 = 2968 bytes.
    int max_cmd_size = 384 + dsa_len + 2 * (2 * tpnt->sg_table_size + 3) * 8;
    // The last 256 bytes let align_record move the probe record up without pushing the schedule
    // out of the block.
    int size = ncr_host_record_size + script_len + max_cmd_size + schedule_size + 256;
    unsigned long block = __get_free_pages(gfp_atomic, 1);
    if (!block) {
        printk("<3>53c7xx: out of memory.\n");
        return -ENOMEM;
    }
    if (size > 8192) {
        free_pages(block, 1);
        printk("<3>53c7xx: hostdata > 8K\n");
        return -1;
    }
    // The registered host has room for just a pointer of four bytes, through which ncr_hostdata
    // finds the separate block.
    scsi_host* host = scsi_register(tpnt, 4);
    if (!host) {
        free_pages(block, 1);
        return -1;
    }
    auto* h = reinterpret_cast<NCR53c7x0_host*>(block);
    *reinterpret_cast<NCR53c7x0_host**>(host->private_data) = h;
    memset(h, 0, 8192);
    // As for a command page, the zeroes are pushed out and the lines dropped before caching is
    // turned off; the fields are filled in only afterwards.
    cache_push(__pa(h), 8192);
    cache_clear(__pa(h), 8192);
    kernel_set_cachemode(block, 8192, 1);
    h->size = size;
    h->script_count = script_len / 4;
    h->board = board;
    h->chip = chip;
    // An address of 0 means that this way of access does not exist. The option bits are made to
    // agree with the addresses given, and a host left with neither bit is refused below.
    if (base) {
        host->base = base;
        if (!(opts & OPTION_IO_MAPPED)) opts |= OPTION_MEMORY_MAPPED;
    } else {
        opts &= ~OPTION_MEMORY_MAPPED;
    }
    if (io_port) {
        host->io_port = unsigned(io_port);
        opts |= OPTION_IO_MAPPED;
    } else {
        opts &= ~OPTION_IO_MAPPED;
    }
    if (!(opts & (OPTION_MEMORY_MAPPED | OPTION_IO_MAPPED))) {
        printk("scsi%d : not initializing, no I/O or memory mapping known \n", host->host_no);
        scsi_unregister(host);
        return -1;
    }
    host->irq = unsigned(irq);
    host->dma_channel = u8(dma);
    h->options = opts;
    h->dsa_len = dsa_len;
    h->max_cmd_size = max_cmd_size;
    // The probe record is counted from the start, so the growth test in allocate_cmd includes it.
    h->num_cmds = 1;
    h->scsi_clock = clock;
    u8* past = reinterpret_cast<u8*>(h->script) + script_len;
    auto* probe = reinterpret_cast<NCR53c7x0_cmd*>(align_record(past));
    probe->real = past;
    probe->size = max_cmd_size;
    // This record lies inside the host's block, so it has no function to free it separately,
    // unlike the records with a page of their own.
    probe->free = nullptr;
    probe->next = nullptr;
    h->free = probe;
    h->extra_allocate = 0;
    // The schedule begins where the probe record's full size ends, so max_cmd_size must cover the
    // transfer code as well as the fields.
    h->schedule = chip == 700 || chip == 70066 ? nullptr
                                               : reinterpret_cast<u32*>(reinterpret_cast<u8*>(probe) + max_cmd_size);
    return ncr53c7xx_setup_host(host);
}

} // extern "C"
