// Amiga set-up at the end of the board set-up: identify the model and chip set, claim the
// fixed address ranges, fill the machine hooks and start the debug consoles.
#include <amiga/amigaints.h>
#include "neighbours.h"
#include "debug_console.h"
#include <amiga/amiga_hooks.h>
#include <amiga/amiga_names.h>
#include <amiga/amigahw.h>
#include <tavek/kernel.h>
#include <tavek/string.h>


// Sets up the Amiga during boot, driven by amiga_boot_config. amiga_model_identify first turns the
// model, chipset and chip identification registers into bits of amiga_hw_present; those bits then
// decide the clock hook and whether Chip RAM, sound and the save console are started. Order
// matters: the clocks must be computed and Chip RAM ready before sound starts. Draco and any model
// number above it end in a panic.
void amiga_model_identify() {
    if (!amiga_eclock) amiga_eclock = 709379;
    amiga_hw_present = 0;
    printk("Amiga hardware found: ");
    if (amiga_model >= AMI_500 && amiga_model <= AMI_DRACO) {
        const char* name = amiga_model_text(amiga_model);
        printk("[%s] ", name);
        strcat(amiga_model_name, name);
    }
    if (amiga_model > AMI_DRACO) panic("Unknown Amiga Model");
    if (amiga_model == AMI_DRACO) panic("No support for Draco yet");

    amiga_hw_present |= amiga_model_bits(amiga_model) | AMIGA_COMMON_HW;
    bool read_denise = amiga_chipset == CS_OCS || amiga_chipset == CS_ECS || amiga_chipset == CS_AGA;
    amiga_hw_present |= amiga_denise_bits(amiga_chipset, read_denise ? custom_read(DENISEID) : 0);
    amiga_hw_present |= amiga_agnus_bits(custom_read(VPOSR));
    amiga_hw_present |= ZORRO;

    for (const amiga_bit_name& b : amiga_bit_names)
        if (amiga_hw_present & b.bit) printk("%s ", b.word);
    printk("ZORRO%s ", (amiga_hw_present & ZORRO3) ? "3" : "");
    printk("\n");
}

static resource ciab_res = {.name = "CIA B", .start = 0xbfd000, .end = 0xbfdfff};
static resource ciaa_res = {.name = "CIA A", .start = 0xbfe000, .end = 0xbfefff};
static resource custom_res = {.name = "Custom I/O", .start = 0xdff000, .end = 0xdfffff};
static resource kickstart_res = {.name = "Kickstart ROM", .start = 0xf80000, .end = 0xffffff};
static resource rtc_res = {.start = 0xdc0000, .end = 0xdcffff};
static resource ram_res[NUM_MEMINFO];

resource* amiga_ciab_resource = &ciab_res;

static void claim(resource* res) {
    request_resource(&iomem_resource, res);
}

static void amiga_model_text_hook(char* buf) { strcpy(buf, amiga_model_name); }

// The reset hook never returns; the volatile asm counts as a side effect, without which C++ would
// let the compiler assume that the loop ends.
static void amiga_reset_spin() {
    for (;;) asm volatile("" ::: "memory");
}

static void claim_memory_chunks() {
    for (int i = 0; i < memory_chunk_count; i++) {
        resource* r = &ram_res[i];
        u32 addr = memory[i].addr;
        // Sorted by address: 0x08000000 lies above the 24-bit space and is 32-bit, 0xc00000 is
        // Slow RAM, 0x200000 is 16-bit Fast RAM.
        r->name = addr > 0xffffff ? "32-bit Fast RAM"
                  : addr > 0xbfffff ? "16-bit Slow RAM"
                                    : "16-bit Fast RAM";
        r->start = addr;
        // Ends are inclusive: 0x200000 with a size of 0x800000 gives 0x9fffff.
        r->end = addr + memory[i].size - 1;
        claim(r);
    }
}

void amiga_boot_config() {
    // Registered first, so that the messages of the identification, its panics included, can reach
    // the serial port.
    if (!strcmp(amiga_debug_device, "ser")) amiga_serial_console_register();

    amiga_model_identify();

    iomem_resource.name = "Memory";
    claim(&ciab_res);
    claim(&ciaa_res);
    claim(&custom_res);
    claim(&kickstart_res);

    amiga_hook_tick_setup = amiga_tick_timer_setup;
    amiga_hook_keyboard_setup = amikeyb_init;
    amiga_hook_key_repeat = amikeyb_set_repeat_rate;
    amiga_hook_irq_setup = amiga_irq_setup;
    amiga_hook_model_text = amiga_model_text_hook;
    amiga_hook_hardware_list = amiga_hardware_list;
    amiga_hook_tick_offset = amiga_tick_offset;
    amiga_hook_battery_clock = amiga_battery_clock;
    amiga_hook_clock_set_minsec = amiga_clock_set_minsec;
    amiga_hook_reset = amiga_reset_spin;
    amiga_hook_floppy_setup = amiflop_df0_type_setup;
    if (amiga_hw_present & A3000_CLK) {
        rtc_res.name = "A3000 RTC";
        amiga_hook_clock_read = a3000_read_clock;
    } else {
        rtc_res.name = "A2000 RTC";
        amiga_hook_clock_read = a2000_read_clock;
    }
    claim(&rtc_res);

    // The clocks derive from the E clock, which identification has made non-zero: 709379 Hz gives
    // a master clock of 28375160 Hz and a colour clock of 3546895 Hz.
    amiga_master_clock = 40 * amiga_eclock;
    amiga_max_dma_address = 0xffffffff;
    amiga_colorclock = 5 * amiga_eclock;
    default_console_switch = &dummy_console;
    kd_mksound = amiga_beep;
    amiga_hook_heartbeat = amiga_power_led;

    // With bit 15 clear the write switches bits off: it stops the channels in bits 0 to 8, so none
    // goes on fetching from Chip RAM that is about to be handed out. The next write sets only the
    // master enable, bit 9.
    custom_write(DMACON, 0x01ff);
    custom_write(DMACON, 0x8200);

    claim_memory_chunks();

    if (amiga_hw_present & CHIP_RAM) amiga_chip_init();

    if (!strcmp(amiga_debug_device, "mem")) {
        if (amiga_hw_present & CHIP_RAM)
            amiga_savekmsg_register();
        else
            printk("Warning: no chipram present for debugging\n");
    }

    if (amiga_hw_present & AUDIO) amiga_init_sound();

    // Only the A3000 and A3000T rows carry this bit; the read keeps the register's other bits.
    if (amiga_hw_present & MAGIC_REKICK) io_write8(0xde0002, io_read8(0xde0002) | 0x80);
}
