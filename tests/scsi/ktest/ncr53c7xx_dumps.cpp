// The 53c7xx driver's diagnostic dumps against chip state that is garbage: addresses taken
// from its registers, and the memory they point at, are checked before they are followed.
#include <tavek/ktest.h>
#include <asm/system.h>
#include "scsi_fixture.h"
#include "drivers/scsi/53c7xx.h"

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

namespace {

// A host of the tests' own with the program bound to it, a register window in RAM, and one
// command record on its free list, so that the command builder lays out real data code.
// Kept off the stack (kmalloc'd and cleared).
struct bound_host {
    scsi_host* host;
    NCR53c7x0_host* h;
    NCR53c7x0_cmd* rec;
    void* rec_block;
    alignas(8) u8 regs[64];
    u32 schedule[4];

    // DSP as the chip would leave it after running the two-word instruction at `insn`.
    void stopped_after(const u32* insn) {
        *reinterpret_cast<u32*>(regs + DSP_REG) = ncr_phys(insn) + 8;
        *reinterpret_cast<u32*>(regs + DBC_REG) = insn[0];
    }
    u32* data_code(int field) { return static_cast<u32*>(ncr_virt(*ncr_dsa_word(rec, h, field))); }
};

void drop_bound_host(bound_host* b) {
    if (!b) return;
    kfree(b->rec_block);
    kfree(b->h);
    kfree(b->host);
    kfree(b);
}

bound_host* make_bound_host() {
    auto* b = static_cast<bound_host*>(kmalloc(sizeof(bound_host), gfp_kernel));
    if (!b) return nullptr;
    memset(b, 0, sizeof *b);
    b->host = static_cast<scsi_host*>(kmalloc(sizeof(scsi_host) + sizeof(void*), gfp_kernel));
    b->h = static_cast<NCR53c7x0_host*>(kmalloc(sizeof(NCR53c7x0_host) + 2508, gfp_kernel));
    b->rec_block = kmalloc(2048, gfp_kernel);
    if (!b->host || !b->h || !b->rec_block) {
        drop_bound_host(b);
        return nullptr;
    }
    memset(b->host, 0, sizeof(scsi_host) + sizeof(void*));
    memset(b->h, 0, sizeof(NCR53c7x0_host) + 2508);
    memset(b->rec_block, 0, 2048);
    b->host->host_no = 9;
    b->host->base = reinterpret_cast<unsigned long>(b->regs);
    *reinterpret_cast<NCR53c7x0_host**>(b->host->private_data) = b->h;
    b->h->schedule = b->schedule;
    b->h->script_count = 627;
    b->h->dsa_fixup = ncr53c7xx_bind_dsa;
    b->h->options = OPTION_NO_ASYNC;
    ncr53c7xx_bind_script(b->host);
    b->rec = reinterpret_cast<NCR53c7x0_cmd*>((reinterpret_cast<unsigned long>(b->rec_block) + 7) & ~7ul);
    b->h->free = b->rec;
    return b;
}

}  // namespace

KTEST(ncr53c7xx, data_pointers_are_found_in_both_directions_code) {
    // A command of an opcode the driver does not know gets code for both directions; the
    // data-out code follows the data-in code 8 bytes off a segment boundary.
    bound_host* b = make_bound_host();
    KT_EXPECT(b != nullptr);
    if (!b) return;
    unsigned long pages = __get_free_pages(gfp_kernel, 1);
    auto* log = fresh_log();
    KT_EXPECT(pages != 0 && log != nullptr);
    if (pages && log) {
        static scsi_sg sg[3];
        static Scsi_Cmnd c;
        memset(&c, 0, sizeof c);
        const u32 lengths[3] = {512, 1024, 2048};
        char* at = reinterpret_cast<char*>(pages);
        for (int i = 0; i < 3; i++) {
            memset(&sg[i], 0, sizeof sg[i]);
            sg[i].address = at;
            sg[i].length = lengths[i];
            at += lengths[i];
        }
        c.host = b->host;
        c.cmnd[0] = 0xc0;
        c.cmd_len = 6;
        c.use_sg = 3;
        c.request_buffer = sg;
        c.request_bufflen = 3584;
        c.result = 0xffff;
        NCR53c7x0_cmd* rec = ncr53c7xx_build_cmd(&c);
        KT_EXPECT(rec == b->rec);
        if (rec) {
            c.host_private = rec;
            u32* in = b->data_code(b->h->dsa_datain);
            u32* out = b->data_code(b->h->dsa_dataout);
            KT_EXPECT(in == rec->data_transfer_start);
            KT_EXPECT_EQ(out[0], 0x88030000u);
            KT_EXPECT_EQ(out[4 * 2 + 3], ncr_phys(sg[2].address));
            const struct {
                u32 saved;      // the saved data pointer
                const u32* active;   // the instruction the chip last ran
                const char *saved_line, *active_line;
            } cases[] = {
                // The second data-out segment's CALL saved, the third's move running.
                {ncr_phys(out + 4), out + 4 * 2 + 2, "scsi9 : saved data pointer at offset 512\n",
                 "scsi9 : active data pointer at offset 1536\n"},
                // The same in the data-in code, whose segments do lie on 16-byte steps.
                {ncr_phys(in + 4), in + 4 * 2, "scsi9 : saved data pointer at offset 512\n",
                 "scsi9 : active data pointer at offset 1536\n"},
                // A transfer split by a disconnect: the residual fragment moves the rest of
                // the second segment, 100 bytes into it.
                {ncr_phys(rec->residual), rec->residual + 2, "scsi9 : saved data pointer at offset 612\n",
                 "scsi9 : active data pointer at offset 612\n"},
                // The jump that ends the data-out code is no segment.
                {ncr_phys(out + 12), out + 12, "scsi9 : can't determine saved data pointer offset\n",
                 "scsi9 : can't determine active data pointer offset\n"},
            };
            rec->residual[0] = 0x89030000;
            rec->residual[2] = 0x09000000 | (1024 - 100);
            rec->residual[3] = ncr_phys(sg[1].address) + 100;
            for (auto& k : cases) {
                rec->saved_data_pointer = k.saved;
                b->stopped_after(k.active);
                log->start = log_write_pos;
                ncr53c7xx_print_progress(&c);
                const char* text = log->get();
                KT_EXPECT(strstr(text, k.saved_line) != nullptr);
                KT_EXPECT(strstr(text, k.active_line) != nullptr);
            }
        }
    }
    kfree(log);
    if (pages) free_pages(pages, 1);
    drop_bound_host(b);
}

KTEST(ncr53c7xx, nothing_past_the_end_of_the_data_code_is_taken_for_a_segment) {
    // A one-direction command's code ends 8 bytes into a 16-byte step: a pointer into its
    // last word pair must not make the words after the end count as a segment.
    bound_host* b = make_bound_host();
    KT_EXPECT(b != nullptr);
    if (!b) return;
    unsigned long page = __get_free_page(gfp_kernel);
    auto* log = fresh_log();
    KT_EXPECT(page != 0 && log != nullptr);
    if (page && log) {
        static scsi_sg sg[2];
        static Scsi_Cmnd c;
        memset(&c, 0, sizeof c);
        memset(sg, 0, sizeof sg);
        sg[0].address = reinterpret_cast<char*>(page);
        sg[0].length = 1024;
        sg[1].address = reinterpret_cast<char*>(page) + 1024;
        sg[1].length = 1024;
        c.host = b->host;
        c.cmnd[0] = 0x28;
        c.cmd_len = 10;
        c.use_sg = 2;
        c.request_buffer = sg;
        c.request_bufflen = 2048;
        c.result = 0xffff;
        NCR53c7x0_cmd* rec = ncr53c7xx_build_cmd(&c);
        KT_EXPECT(rec == b->rec);
        if (rec) {
            c.host_private = rec;
            u32* end = rec->data_transfer_end;
            KT_EXPECT_EQ(end - rec->data_transfer_start, 14);
            // Words after the end that look like a move into the second segment.
            end[0] = 0x09000400;
            end[1] = ncr_phys(sg[1].address);
            rec->saved_data_pointer = ncr_phys(end - 2);
            b->stopped_after(end - 2);
            ncr53c7xx_print_progress(&c);
            const char* text = log->get();
            KT_EXPECT(strstr(text, "scsi9 : can't determine saved data pointer offset\n") != nullptr);
            KT_EXPECT(strstr(text, "at offset 1024") == nullptr);
        }
    }
    kfree(log);
    if (page) free_page(page);
    drop_bound_host(b);
}

KTEST(ncr53c7xx, an_extended_message_is_printed_only_when_all_its_bytes_are_in_memory) {
    // A message-out pointer into the last bytes of memory: an extended message whose length
    // byte claims 255 more bytes than memory has left is not printed.
    static NCR53c7x0_host h;
    memset(&h, 0, sizeof h);
    h.dsa_end = 64;
    h.dsa_msgout = 0;
    h.dsa_select = 8;
    h.dsa_cmnd = 12;
    h.dsa_next = 16;
    auto* host = static_cast<scsi_host*>(kmalloc(sizeof(scsi_host) + sizeof(void*), gfp_kernel));
    auto* log = fresh_log();
    KT_EXPECT(host != nullptr && log != nullptr);
    if (host && log) {
        memset(host, 0, sizeof(scsi_host) + sizeof(void*));
        host->host_no = 7;
        *reinterpret_cast<NCR53c7x0_host**>(host->private_data) = &h;
        static struct {
            u32 dsa[16];
            u8 msg[8];
        } mem;
        memset(&mem, 0, sizeof mem);
        const u8 extended[3] = {0x01, 0xff, 0x55};
        memcpy(mem.msg, extended, 3);
        mem.dsa[0] = 3;
        mem.dsa[1] = ncr_phys(mem.msg);
        {
            irq_save_guard guard;
            void* saved = high_memory;
            high_memory = mem.msg + 3;
            ncr53c7xx_print_dsa(host, mem.dsa, "");
            high_memory = saved;
        }
        const char* text = log->get();
        KT_EXPECT(strstr(text, "dsa_msgout length = 3") != nullptr);
        KT_EXPECT(strstr(text, "runs out of memory\n") != nullptr);
        KT_EXPECT(strstr(text, "Extended Message") == nullptr);
        // With the whole message in memory it is printed.
        log->start = log_write_pos;
        ncr53c7xx_print_dsa(host, mem.dsa, "");
        KT_EXPECT(strstr(log->get(), "Extended Message, reserved code (0x55)") != nullptr);
    }
    kfree(log);
    kfree(host);
}

KTEST(ncr53c7xx, misaligned_dsa_and_instruction_pointers_are_refused) {
    static NCR53c7x0_host h;
    memset(&h, 0, sizeof h);
    h.dsa_end = 64;
    h.dsa_select = 8;
    h.dsa_cmnd = 12;
    h.dsa_next = 16;
    auto* host = static_cast<scsi_host*>(kmalloc(sizeof(scsi_host) + sizeof(void*), gfp_kernel));
    auto* log = fresh_log();
    KT_EXPECT(host != nullptr && log != nullptr);
    if (host && log) {
        memset(host, 0, sizeof(scsi_host) + sizeof(void*));
        host->host_no = 7;
        *reinterpret_cast<NCR53c7x0_host**>(host->private_data) = &h;
        alignas(8) static u8 words[96];
        memset(words, 0, sizeof words);
        for (int skew = 1; skew < 4; skew++) {
            log->start = log_write_pos;
            ncr53c7xx_print_dsa(host, reinterpret_cast<u32*>(words + skew), "");
            const char* text = log->get();
            KT_EXPECT(strstr(text, "not word aligned\n") != nullptr);
            KT_EXPECT(strstr(text, "dsa at phys") == nullptr);
            log->start = log_write_pos;
            KT_EXPECT_EQ(ncr53c7xx_print_insn(host, reinterpret_cast<const u32*>(words + skew), "", 1), 0);
            KT_EXPECT(strstr(log->get(), "address not word aligned\n") != nullptr);
        }
        // Aligned, the same words print.
        log->start = log_write_pos;
        ncr53c7xx_print_dsa(host, reinterpret_cast<u32*>(words), "");
        KT_EXPECT(strstr(log->get(), "dsa at phys") != nullptr);
        KT_EXPECT_EQ(ncr53c7xx_print_insn(host, reinterpret_cast<const u32*>(words), "", 0), 2);
    }
    kfree(log);
    kfree(host);
}
