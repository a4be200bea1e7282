// The Amiga front end of the 53c7xx driver: the A4000T's built-in 53C710 and those of the
// A4091, the Warp Engine and the Blizzard 603e+, each attached with the same settings.
#include "53c7xx.h"
#include <tavek/initcalls.h>
#include <tavek/errno.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>
#include <tavek/zorro.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <asm/mmu.h>

namespace {

constexpr long long amiga_options = 0x28010c10;   // memory mapped, test 1, on the fly, sync, always sync, disconnects
constexpr int amiga_clock = 50000000;
constexpr u32 ZORRO_A4091_A = 0x02015400, ZORRO_A4091_B = 0x02025400, ZORRO_WARP_ENGINE = 0x089b1300,
              ZORRO_BLIZZARD_603E = 0x21406e00;

bool detected;

// Only a chip that stayed attached counts. With none left, a count of one would make the
// mid-layer register a bare host of its own and send commands to it through this driver,
// which finds no host record there.
int attach(scsi_host_template* t, unsigned long base) {
    return ncr53c7xx_attach(t, 0, 710, base, 0, IRQ_AMIGA_PORTS, 255, amiga_options, amiga_clock) == 0;
}

int amiga7xx_detect(scsi_host_template* t) {
    if (detected) return 0;
    t->proc_name = "Amiga7xx";
    int count = 0;
    if ((amiga_hw_present & A4000_SCSI) && __request_region(&iomem_resource, 0xdd0040, 0x1000, "ncr53c710"))
        count += attach(t, 0x80dd0040);
    for (zorro_device* z = zorro_find_device(ZORRO_ANY_ID, nullptr); z; z = zorro_find_device(ZORRO_ANY_ID, z)) {
        u32 start = z->resource.start, size = z->resource.end - z->resource.start + 1;
        if (z->id == ZORRO_A4091_A || z->id == ZORRO_A4091_B || z->id == ZORRO_WARP_ENGINE) {
            u32 offset = z->id == ZORRO_WARP_ENGINE ? 0x40000 : 0x800000;
            if (!__request_region(&iomem_resource, start + offset, 0x1000, "ncr53c710")) continue;
            auto map = reinterpret_cast<unsigned long>(ioremap(start, size));
            count += attach(t, map + offset);
        } else if (z->id == ZORRO_BLIZZARD_603E && ruze_board_scsi) {
            if (!__request_region(&iomem_resource, 0xf40000, 0x1000, "ncr53c710")) continue;
            count += attach(t, 0x80f40000);
        }
    }
    detected = true;
    return count;
}

constinit scsi_host_template amiga7xx_template{};

void fill_template(scsi_host_template& t) {
    t.name = "Amiga NCR53c710 SCSI";
    t.detect = amiga7xx_detect;
    t.queuecommand = ncr53c7xx_queuecommand;
    t.abort = ncr53c7xx_abort;
    t.reset = ncr53c7xx_reset;
    t.bios_param = scsicam_bios_param;
    t.can_queue = 24;
    t.this_id = 7;
    t.sg_table_size = 63;
    t.cmd_per_lun = 3;
    t.flags = 0;   // no clustering; old-style error handling
}

} // namespace

extern "C" int amiga7xx_init() {
    fill_template(amiga7xx_template);
    amiga7xx_template.module = nullptr;
    scsi_register_module(MODULE_SCSI_HA, &amiga7xx_template);
    if (!amiga7xx_template.present) {
        scsi_unregister_module(MODULE_SCSI_HA, &amiga7xx_template);
        return -ENODEV;
    }
    return 0;
}
