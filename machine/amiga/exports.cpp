// What drivers and modules may use of the Amiga machine layer.
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <asm/machdep.h>
#include <ruze/ruze.h>
#include <tavek/export.h>

// Publishes the machine layer's variables and functions to loadable modules. Variables are shared
// by address, not copied, so a module sees later changes, and altering an entry's name, type or
// meaning can break modules that link to it.
EXPORT_SYMBOL(ppc_md);
EXPORT_SYMBOL(memory);
EXPORT_SYMBOL(m68k_realnum_memory);
EXPORT_SYMBOL(amiga_model);
EXPORT_SYMBOL(amiga_chipset);
EXPORT_SYMBOL(amiga_hw_present);
EXPORT_SYMBOL(amiga_eclock);
EXPORT_SYMBOL(amiga_colorclock);
EXPORT_SYMBOL(amiga_chip_size);
EXPORT_SYMBOL(ruze_board_scsi);
EXPORT_SYMBOL(ISA_DMA_THRESHOLD);
EXPORT_SYMBOL(amiga_do_irq);
EXPORT_SYMBOL(amiga_do_irq_list);
EXPORT_SYMBOL(amiga_audio_min_period);
EXPORT_SYMBOL(amiga_audio_period);
EXPORT_SYMBOL(mm_ptov);
EXPORT_SYMBOL(cache_push);
EXPORT_SYMBOL(cache_clear);
EXPORT_SYMBOL(kernel_set_cachemode);
EXPORT_SYMBOL(find_path_device);
EXPORT_SYMBOL(ruze_range_at_mem_end);
