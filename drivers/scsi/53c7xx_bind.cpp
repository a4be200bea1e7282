// 53c7xx: binding the SCRIPTS program to a host and its DSA code to each command.
#include "53c7xx.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <asm/mmu.h>
#include "53c7xx_script.h"

namespace sc = ncr53c7xx_script;

namespace {

// The byte offsets written as plain numbers further down fit only a script of exactly this layout,
// so a changed script stops the build here. The DSA code fills bytes 0 to 0x177 of the script, and
// the word at dsa_code_fix_jump + 8 is byte 0x60 of it, which is -0x118 counted from its end.
static_assert(sc::script_words * 4 == 2508);
static_assert(sc::entry_dsa_code_end == 0x178);
static_assert(sc::entry_dsa_code_fix_jump + 8 == 0x178 - 0x118);

// The host address each external symbol stands for; 0 for a command's own.
u32 host_symbol(scsi_host* host, NCR53c7x0_host* h, const char* name) {
    struct Sym { const char* name; u32 value; };
    const u32 regs = u32(iopa_or_phys(host));
    const Sym syms[] = {
        {"NCR53c7xx_msg_abort", ncr_phys(&h->NCR53c7xx_msg_abort)},
        {"NCR53c7xx_msg_reject", ncr_phys(&h->NCR53c7xx_msg_reject)},
        {"NCR53c7xx_zero", ncr_phys(&h->NCR53c7xx_zero)},
        {"NCR53c7xx_sink", ncr_phys(&h->NCR53c7xx_sink)},
        {"NOP_insn", ncr_phys(&h->NOP_insn)},
        {"schedule", ncr_phys(h->schedule)},
        {"addr_scratch", regs + SCRATCH_REG},
        {"addr_dsa", regs + DSA_REG},
        {"msg_buf", ncr_phys(h->msg_buf)},
        {"reconnect_dsa_head", ncr_phys(&h->reconnect_dsa_head)},
        {"addr_reconnect_dsa_head", ncr_phys(&h->addr_reconnect_dsa_head)},
        {"reselected_identify", ncr_phys(&h->reselected_identify)},
        {"test_dest", ncr_phys(&h->test_dest)},
        {"test_src", ncr_phys(&h->test_source)},
        {"saved_dsa", ncr_phys(&h->saved2_dsa)},
    };
    for (const Sym& s : syms)
        if (!strcmp(s.name, name)) return s.value;
    // An unlisted name ends here; patch then adds 0, which leaves the script word as it was.
    return 0;
}

// Adds the value to the word instead of storing it, so an offset already in the word survives: a
// word of 4 and a value of 0x1000 give 0x1004. Patching the same word twice would add the value
// twice. index counts 32-bit words, not bytes.
void patch(scsi_host* host, u32* words, unsigned index, u32 value, const char* symbol, int use, const char* where,
           bool print) {
    words[index] += value;
    if (print)
        printk("scsi%d : %s reference %d at 0x%x in %s is now 0x%x\n", host->host_no, symbol, use, index, where,
               words[index]);
}

// Replaces bits 8 to 15, the data byte of a register instruction, and keeps the rest: 0x78340000
// with 0x2c becomes 0x78342c00.
void set_data_byte(u32* words, unsigned index, u8 value) { words[index] = (words[index] & 0xffff00ff) | u32(value) << 8; }

} // namespace

// Physical address of the chip's registers (the port base of a port-mapped host).
unsigned long iopa_or_phys(scsi_host* host) {
    return host->base ? iopa(host->base) : host->io_port;
}

// Has to run before ncr53c7xx_bind_dsa, which copies the front of h->script as patched here and
// reads h->dsa_next.
extern "C" void ncr53c7xx_bind_script(scsi_host* host) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    bool print = h->options & OPTION_DEBUG_SCRIPT;
    // The additions below need unpatched words; this copy supplies them, on a repeated call too.
    memcpy(h->script, sc::script, sizeof sc::script);
    u32 base = ncr_phys(h->script);
    // The listed words hold byte offsets from the start of the script. With the script at physical
    // 0x10000, an offset of 0x178 becomes 0x10178.
    for (unsigned i = 0; i < sc::relocation_count; i++) h->script[sc::relocations[i]] += base;
    for (unsigned e = 0; e < sc::external_count; e++) {
        const sc::external_symbol& s = sc::externals[e];
        // Names starting with dsa_ depend on the command and are left to ncr53c7xx_bind_dsa.
        if (!strncmp(s.name, "dsa_", 4)) continue;
        u32 v = host_symbol(host, h, s.name);
        for (unsigned u = 0; u < s.count; u++) patch(host, h->script, s.words[u], v, s.name, int(u), "hostdata->script", print);
    }
    set_data_byte(h->script, sc::patch_dsa_save_data_pointer, 0x2c);
    set_data_byte(h->script, sc::patch_dsa_restore_pointers, 0x60);
    set_data_byte(h->script, sc::patch_dsa_check_reselect, 0x94);
    // The E_ values are byte offsets, so they must be divided by 4 before being added to the u32
    // pointer h->script.
    h->E_dsa_code_begin = sc::entry_dsa_code_begin;
    h->E_dsa_code_end = sc::entry_dsa_code_end;
    h->E_select = sc::entry_select;
    h->E_select_msgout = sc::entry_select_msgout;
    h->E_cmdout_start = sc::entry_cmdout_start;
    h->E_command = sc::entry_command;
    h->E_data_transfer = sc::entry_data_transfer;
    h->E_dataout_dispatch = sc::entry_dataout_dispatch;
    h->E_datain_dispatch = sc::entry_datain_dispatch;
    h->E_other_out = sc::entry_other_out;
    h->E_other_in = sc::entry_other_in;
    h->E_other_transfer = sc::entry_other_transfer;
    h->E_msg_in_restart = sc::entry_msg_in_restart;
    h->E_msg_in = sc::entry_msg_in;
    h->E_reject_message = sc::entry_reject_message;
    h->E_accept_message = sc::entry_accept_message;
    h->E_respond_message = sc::entry_respond_message;
    h->E_command_complete = sc::entry_command_complete;
    h->E_wait_reselect = sc::entry_wait_reselect;
    h->E_test_1 = sc::entry_test_1;
    h->E_test_2 = sc::entry_test_2;
    h->E_debug_break = sc::entry_debug_break;
    h->E_target_abort = sc::entry_target_abort;
    h->E_initiator_abort = sc::entry_initiator_abort;
    h->E_return_jump = sc::entry_return_jump;
    // These offsets count from the value in the chip's DSA register, which points just past the
    // 0x178 bytes of copied code. The code therefore lies at negative offsets, and fields such as
    // dsa_next at positive ones below dsa_end.
    h->dsa_start = -0x178;
    h->dsa_end = 0x70;
    h->dsa_next = 0x30;
    h->dsa_cmnd = 0x38;
    h->dsa_select = 0x3c;
    h->dsa_msgout = 0x40;
    h->dsa_cmdout = 0x48;
    h->dsa_dataout = 0x50;
    h->dsa_datain = 0x54;
    h->dsa_msgin = 0x58;
    h->dsa_msgout_other = 0x68;
    h->dsa_status = 0x60;
    h->dsa_jump_dest = -0x118;
    printk("scsi%d : NCR code relocated to 0x%lx (virt 0x%p)\n", host->host_no, static_cast<unsigned long>(base),
           static_cast<void*>(h->script));
}

// Needs c->cmd set, since host, target and lun come from it.
extern "C" void ncr53c7xx_bind_dsa(NCR53c7x0_cmd* c) {
    scsi_host* host = c->cmd->host;
    NCR53c7x0_host* h = ncr_hostdata(host);
    bool print = h->options & OPTION_DEBUG_SCRIPT;
    u32* words = c->dsa;
    memcpy(words, h->script, 0x178);
    // The two jumps inside the DSA code stay inside this copy.
    u32 displacement = ncr_phys(words) - ncr_phys(h->script);
    // With the script at 0x10000 and this copy at 0x40000, a jump to 0x10100 becomes one to
    // 0x40100. A copy below the script works too, because the unsigned sum wraps.
    for (unsigned i = 0; i < sc::copy_relocation_count; i++) words[sc::copy_relocations[i]] += displacement;
    int target = int(c->cmd->target), lun = int(c->cmd->lun);
    words[sc::patch_dsa_temp_lun] = (words[sc::patch_dsa_temp_lun] & ~0xffu) | u32(lun);
    // The target goes in as a bit mask, 3 becoming 0x08; only targets 0 to 7 fit the byte cleared
    // for it.
    words[sc::patch_dsa_temp_target] = (words[sc::patch_dsa_temp_target] & ~0xffu) | (1u << target);
    u32 dsa_base = ncr_phys(words) + 0x178;
    for (unsigned e = 0; e < sc::external_count; e++) {
        const sc::external_symbol& s = sc::externals[e];
        u32 v;
        if (!strcmp(s.name, "dsa_temp_addr_next")) v = ncr_phys(&c->dsa_next_addr);
        else if (!strcmp(s.name, "dsa_temp_next")) v = dsa_base + u32(h->dsa_next);
        else if (!strcmp(s.name, "dsa_temp_sync")) v = ncr_phys(&h->sync[target].script);
        else if (!strcmp(s.name, "dsa_sscf_710")) v = ncr_phys(&h->sync[target].sscf_710);
        else if (!strcmp(s.name, "dsa_temp_addr_saved_pointer")) v = ncr_phys(&c->saved_data_pointer);
        else if (!strcmp(s.name, "dsa_temp_addr_saved_residual")) v = ncr_phys(c->saved_residual);
        else if (!strcmp(s.name, "dsa_temp_addr_residual")) v = ncr_phys(c->residual);
        else if (!strcmp(s.name, "dsa_temp_addr_dsa_value")) v = ncr_phys(&c->dsa_addr);
        else continue;
        // The words receive addresses, not contents, so a later ncr53c7xx_set_sync on the shared
        // h->sync entry also reaches commands already bound.
        for (unsigned u = 0; u < s.count; u++) patch(host, words, s.words[u], v, s.name, int(u), "cmd->dsa", print);
    }
}
