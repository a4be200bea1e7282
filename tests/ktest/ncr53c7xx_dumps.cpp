// The 53c7xx driver's diagnostic dumps against chip state that is garbage: addresses taken
// from its registers, and the memory they point at, are checked before they are followed.
#include <tavek/ktest.h>
#include <asm/system.h>
#include "scsi_fixture.h"
#include "../../drivers/scsi/53c7xx.h"

namespace {

// The log copy is 4 KB: off the kernel stack.
log_since* fresh_log() {
    auto* log = static_cast<log_since*>(kmalloc(sizeof(log_since), gfp_kernel));
    if (log) log->start = log_write_pos;
    return log;
}

} // namespace

KTEST(ncr53c7xx, address_checks_do_not_wrap_past_the_top) {
    unsigned long low = PAGE_OFFSET + 4096, high = reinterpret_cast<unsigned long>(high_memory);
    const struct {
        unsigned long address;
        int size, want;
    } cases[] = {
        {low, 8, 0},
        {high - 8, 8, 0},
        {high - 4, 8, -1},
        {low - 4, 8, -1},
        {0xfffffffcul, 8, -1},   // address + size wraps to 4
        {0xfffffff0ul, 0x20, -1},
        {low, -1, -1},
    };
    for (auto& c : cases) KT_EXPECT_EQ(ncr53c7xx_check_address(c.address, c.size), c.want);

    // A DSP register of 0x3ffffffc gives a virtual address 4 bytes short of the top.
    auto* log = fresh_log();
    KT_EXPECT(log != nullptr);
    if (!log) return;
    KT_EXPECT_EQ(ncr53c7xx_print_insn(nullptr, reinterpret_cast<const u32*>(0xfffffffcul), "", 1), 0);
    KT_EXPECT(strstr(log->get(), "address out of range") != nullptr);
    kfree(log);
}

KTEST(ncr53c7xx, a_three_word_instruction_must_lie_inside_memory_whole) {
    static u32 insn[3];
    void* saved = high_memory;
    int three, two;
    {
        // Memory ends, for this check, after the instruction's second word.
        irq_save_guard guard;
        high_memory = &insn[2];
        insn[0] = 0xc0000004;   // memory move: three words
        three = ncr53c7xx_print_insn(nullptr, insn, "", 0);
        insn[0] = 0x80080000;   // jump: two words
        two = ncr53c7xx_print_insn(nullptr, insn, "", 0);
        high_memory = saved;
    }
    KT_EXPECT_EQ(three, 0);
    KT_EXPECT_EQ(two, 2);
}

KTEST(ncr53c7xx, a_dsa_whose_command_is_not_its_own_prints_no_progress) {
    // A DSA register pointing at memory that is not a command record: its "command" word
    // leads to a block of RAM whose host and record pointers are rubbish.
    static NCR53c7x0_host h;
    memset(&h, 0, sizeof h);
    h.dsa_start = 0;
    h.dsa_end = 64;
    h.dsa_msgout = 0;
    h.dsa_select = 8;
    h.dsa_cmnd = 12;
    h.dsa_next = 16;
    auto* host = static_cast<scsi_host*>(kmalloc(sizeof(scsi_host) + sizeof(void*), gfp_kernel));
    KT_EXPECT(host != nullptr);
    if (!host) return;
    memset(host, 0, sizeof(scsi_host) + sizeof(void*));
    host->host_no = 7;
    *reinterpret_cast<NCR53c7x0_host**>(host->private_data) = &h;

    static Scsi_Cmnd rubbish;
    memset(&rubbish, 0, sizeof rubbish);
    rubbish.host = reinterpret_cast<scsi_host*>(0x10);
    rubbish.host_private = reinterpret_cast<void*>(0x20);
    rubbish.cmnd[0] = 0x28;
    static u32 dsa[16];
    memset(dsa, 0, sizeof dsa);
    dsa[h.dsa_cmnd / 4] = ncr_phys(&rubbish);

    auto* log = fresh_log();
    KT_EXPECT(log != nullptr);
    if (!log) return kfree(host);
    ncr53c7xx_print_dsa(host, dsa, "");
    const char* text = log->get();
    KT_EXPECT(strstr(text, "target = 0, lun = 0, cmd = Read (10)") != nullptr);
    KT_EXPECT(strstr(text, "sxfer_sanity") != nullptr);
    KT_EXPECT(strstr(text, "NCR53c7x0_cmd fields") == nullptr);

    // The same block with this host but a record pointer that leads nowhere near a record.
    rubbish.host = host;
    rubbish.host_private = reinterpret_cast<void*>(0xfffffff0ul);
    log->start = log_write_pos;
    ncr53c7xx_print_dsa(host, dsa, "");
    KT_EXPECT(strstr(log->get(), "NCR53c7x0_cmd fields") == nullptr);
    kfree(log);
    kfree(host);
}
