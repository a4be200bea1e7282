// The processor layer's exported symbols: what loaded modules may link against.
#include <tavek/mm.h>
#include <asm/bitops.h>
#include <asm/cache.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/semaphore.h>
#include <asm/system.h>
#include <asm/thread.h>
#include <tavek/export.h>
#include <asm/traps.h>

extern "C" {
// Nothing runs here: each line enters one kernel symbol, by its unmangled name, in the table
// against which a module's references are resolved at load. Removing or renaming an entry
// therefore breaks modules that use it, even if the kernel itself still links. The declarations at
// the top supply names that the export lines need.
extern char __save_flags_ptr_end, __restore_flags_end, __cli_end, __sti_end;
extern char do_IRQ_intercept, timer_interrupt_intercept, ret_to_user_hook;
extern u32 num_physpages, max_mapnr;
// Declared by hand so that the export below can refer to the real function.
int abs(int value);
}

EXPORT_SYMBOL(__save_flags_ptr);
EXPORT_SYMBOL(__save_flags_ptr_end);
EXPORT_SYMBOL(__restore_flags);
EXPORT_SYMBOL(__restore_flags_end);
EXPORT_SYMBOL(__cli);
EXPORT_SYMBOL(__cli_end);
EXPORT_SYMBOL(__sti);
EXPORT_SYMBOL(__sti_end);
EXPORT_SYMBOL(__down);
EXPORT_SYMBOL(__down_interruptible);
EXPORT_SYMBOL(__up);
EXPORT_SYMBOL(set_bit);
EXPORT_SYMBOL(clear_bit);
EXPORT_SYMBOL(change_bit);
EXPORT_SYMBOL(test_and_set_bit);
EXPORT_SYMBOL(test_and_clear_bit);
EXPORT_SYMBOL(test_and_change_bit);
EXPORT_SYMBOL(xchg_u32);
EXPORT_SYMBOL(flush_instruction_cache);
EXPORT_SYMBOL(flush_icache_range);
EXPORT_SYMBOL(flush_dcache_range);
EXPORT_SYMBOL(clear_page);
EXPORT_SYMBOL(__delay);
EXPORT_SYMBOL(abs);
EXPORT_SYMBOL(_insb);
EXPORT_SYMBOL(_outsb);
EXPORT_SYMBOL(_insw);
EXPORT_SYMBOL(_outsw);
EXPORT_SYMBOL(_insl);
EXPORT_SYMBOL(_outsl);
EXPORT_SYMBOL(_insw_ns);
EXPORT_SYMBOL(_outsw_ns);
EXPORT_SYMBOL(_insl_ns);
EXPORT_SYMBOL(_outsl_ns);
EXPORT_SYMBOL(do_IRQ_intercept);
EXPORT_SYMBOL(timer_interrupt_intercept);
EXPORT_SYMBOL(ret_to_user_hook);
EXPORT_SYMBOL(intercept_table);
// A caller passes the context that belongs to the page-table entry, since the hash entry is looked
// up by context and address.
EXPORT_SYMBOL(flush_hash_page);
EXPORT_SYMBOL(ppc_memoffset);
EXPORT_SYMBOL(ioremap);
EXPORT_SYMBOL(__ioremap);
EXPORT_SYMBOL(iounmap);
EXPORT_SYMBOL(iopa);
// For variables like this one a module links to the word itself and sees its current value.
EXPORT_SYMBOL(num_physpages);
EXPORT_SYMBOL(max_mapnr);
EXPORT_SYMBOL(high_memory);
EXPORT_SYMBOL(set_context);
EXPORT_SYMBOL(enable_kernel_fp);
EXPORT_SYMBOL(get_wchan);
EXPORT_SYMBOL(giveup_fpu);
EXPORT_SYMBOL(kernel_thread);
