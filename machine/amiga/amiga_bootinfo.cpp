// The Amiga records of the boot information: model, clocks, chip set, accelerator options
// and one AutoConfig record per Zorro board.
#include <amiga/amigahw.h>
#include <amiga/bootinfo.h>
#include <tavek/byteorder.h>
#include <tavek/kernel.h>
#include <tavek/zorro.h>

u32 amiga_model;
char amiga_model_name[16] = "Amiga ";
u32 amiga_chipset;
u32 amiga_hw_present;
u32 amiga_eclock;
u32 amiga_colorclock;
u32 amiga_master_clock;
u32 amiga_chip_size;
u8 amiga_frame_rate;
u8 amiga_power_frequency;
u32 ruze_pci_bridge;
u32 ruze_board_scsi;
char amiga_debug_device[6];
u32 amiga_max_dma_address = 0xffffff;

zorro_device zorro_autocon[ZORRO_NUM_AUTO];
unsigned int zorro_num_autocon;

static u32 get_be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
static u16 get_be16(const u8* p) { return u16(p[0] << 8 | p[1]); }

// Offsets inside the AutoConfig record's data.
enum : u32 { AC_ROM = 16, AC_BOARD_ADDR = 32, AC_BOARD_SIZE = 36, AC_SLOT_ADDR = 40, AC_SLOT_SIZE = 42 };

static void add_autoconfig(const u8* data) {
    if (zorro_num_autocon >= ZORRO_NUM_AUTO) {
        printk("amiga_parse_bootinfo: too many AutoConfig devices\n");
        return;
    }
    zorro_device* dev = &zorro_autocon[zorro_num_autocon++];
    u8* rom = reinterpret_cast<u8*>(&dev->rom);
    for (u32 i = 0; i < sizeof(dev->rom); i++) rom[i] = data[AC_ROM + i];
    u32 addr = get_be32(data + AC_BOARD_ADDR);
    u32 size = get_be32(data + AC_BOARD_SIZE);
    dev->slotaddr = get_be16(data + AC_SLOT_ADDR);
    dev->slotsize = get_be16(data + AC_SLOT_SIZE);
    dev->resource.start = addr;
    dev->resource.end = addr + size - 1;
}

int amiga_parse_bootinfo(const bi_record* record) {
    const u8* data = reinterpret_cast<const u8*>(record->data);
    u32 word = be32_to_cpu(record->data[0]);
    switch (record->tag) {
    case BI_AMIGA_MODEL:
        amiga_model = word & 0xff;
        ruze_pci_bridge = word & 0x100;
        break;
    case BI_AMIGA_AUTOCON:
        add_autoconfig(data);
        break;
    case BI_AMIGA_CHIP_SIZE:
        amiga_chip_size = word;
        break;
    case BI_AMIGA_VBLANK:
        amiga_frame_rate = data[0];
        break;
    case BI_AMIGA_PSFREQ:
        amiga_power_frequency = data[0];
        break;
    case BI_AMIGA_ECLOCK:
        amiga_eclock = word;
        break;
    case BI_AMIGA_CHIPSET:
        amiga_chipset = word;
        break;
    case BI_AMIGA_SERPER:
        break;
    case BI_AMIGA_PCI_BRIDGE:
        ruze_pci_bridge = get_be16(data);
        break;
    case BI_AMIGA_BOARD_SCSI:
        ruze_board_scsi = get_be16(data);
        break;
    default:
        return 1;
    }
    return 0;
}
