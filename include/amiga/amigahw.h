// The Amiga machine description filled from the boot-information records, and access to the
// chip set, the CIAs and the accelerator board through the 24-bit window at 0x80000000.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

// The kernel reaches physical 0..0xffffff at physical + 0x80000000 (uncached, guarded).
constexpr u32 AMIGA_IO_BASE = 0x80000000;
constexpr u32 amiga_io(u32 phys) { return phys + AMIGA_IO_BASE; }

// Bits of amiga_hw_present.
enum amiga_hw : u32 {
    VIDEO = 0x80000000, BLITTER = 0x40000000, AMBER_FF = 0x20000000, AUDIO = 0x10000000,
    FLOPPY = 0x08000000, A3000_SCSI = 0x04000000, A4000_SCSI = 0x02000000,
    A1200_IDE = 0x01000000, A4000_IDE = 0x00800000, CD_ROM = 0x00400000,
    KEYBOARD = 0x00200000, MOUSE = 0x00100000, SERIAL = 0x00080000, PARALLEL = 0x00040000,
    A2000_CLK = 0x00020000, A3000_CLK = 0x00010000, CHIP_RAM = 0x00008000, PAULA = 0x00004000,
    DENISE = 0x00002000, DENISE_HR = 0x00001000, LISA = 0x00000800, AGNUS_PAL = 0x00000400,
    AGNUS_NTSC = 0x00000200, AGNUS_HR_PAL = 0x00000100, AGNUS_HR_NTSC = 0x00000080,
    ALICE_PAL = 0x00000040, ALICE_NTSC = 0x00000020, MAGIC_REKICK = 0x00000010,
    PCMCIA = 0x00000008, ZORRO = 0x00000002, ZORRO3 = 0x00000001,
};
constexpr u32 AMIGA_COMMON_HW = VIDEO | BLITTER | AUDIO | FLOPPY | KEYBOARD | MOUSE | SERIAL |
                                PARALLEL | CHIP_RAM | PAULA;
static_assert(AMIGA_COMMON_HW == 0xd83cc000);

enum amiga_chipset_code : u32 { CS_OCS = 1, CS_ECS = 2, CS_AGA = 3 };

enum amiga_model_number : u32 {
    AMI_UNKNOWN = 0, AMI_500, AMI_500PLUS, AMI_600, AMI_1000, AMI_1200, AMI_2000, AMI_2500,
    AMI_3000, AMI_3000T, AMI_3000PLUS, AMI_4000, AMI_4000T, AMI_CDTV, AMI_CD32, AMI_DRACO,
};

struct mem_info {
    u32 addr;
    u32 size;
};
constexpr int NUM_MEMINFO = 4;

extern "C" {
extern mem_info memory[NUM_MEMINFO];
extern int memory_chunk_count;
extern int m68k_realnum_memory;
extern u32 amiga_model;
extern char amiga_model_name[16];
extern u32 amiga_chipset;
extern u32 amiga_hw_present;
extern u32 amiga_eclock;
extern u32 amiga_colorclock;
extern u32 amiga_master_clock;
extern u32 amiga_chip_size;
extern u8 amiga_frame_rate;
extern u8 amiga_power_frequency;
extern u32 ruze_pci_bridge;
extern u32 ruze_board_scsi;
extern char amiga_debug_device[6];
extern u32 amiga_max_dma_address;
extern u16 amiga_audio_min_period;
extern u16 amiga_audio_period;
// The hardware line of /proc/hardware: the chips and boards found.
int amiga_hardware_list(char* buf);
}

// The vertical-blank rate of the boot record, 50 or 60, as the frame-buffer drivers read it.
inline u8 amiga_vblank_rate() { return amiga_frame_rate; }

// Custom chips (16-bit registers at physical 0xdff000 + offset).
enum custom_reg : u32 {
    DMACONR = 0x002, VPOSR = 0x004, SERDATR = 0x018, INTENAR = 0x01c, INTREQR = 0x01e,
    SERDAT = 0x030, SERPER = 0x032, DENISEID = 0x07c, DMACON = 0x096, INTENA = 0x09a, INTREQ = 0x09c,
    ADKCON = 0x09e, AUD2LC = 0x0c0, AUD2LEN = 0x0c4, AUD2PER = 0x0c6, AUD2VOL = 0x0c8,
};
constexpr u32 CUSTOM_PHYS = 0xdff000;

inline void io_barrier() { __asm__ volatile("eieio" ::: "memory"); }
inline void io_sync() { __asm__ volatile("sync" ::: "memory"); }

inline u16 custom_read(u32 off) {
    return *reinterpret_cast<volatile u16*>(amiga_io(CUSTOM_PHYS + off));
}
inline void custom_write(u32 off, u16 v) {
    *reinterpret_cast<volatile u16*>(amiga_io(CUSTOM_PHYS + off)) = v;
    io_barrier();
}
inline void custom_write32(u32 off, u32 v) {
    *reinterpret_cast<volatile u32*>(amiga_io(CUSTOM_PHYS + off)) = v;
    io_barrier();
}

// Byte registers anywhere in the 24-bit space (CIAs, clock, Gayle, accelerator board).
inline u8 io_read8(u32 phys) { return *reinterpret_cast<volatile u8*>(amiga_io(phys)); }
inline void io_write8(u32 phys, u8 v) {
    *reinterpret_cast<volatile u8*>(amiga_io(phys)) = v;
    io_barrier();
}

// Board registers by their kernel address (amiga_io of the physical one), ordered by eieio.
inline u8 zorro_read8(u32 addr) {
    u8 v = *reinterpret_cast<volatile u8*>(addr);
    io_barrier();
    return v;
}
inline void zorro_write8(u32 addr, u8 v) {
    *reinterpret_cast<volatile u8*>(addr) = v;
    io_barrier();
}
inline u16 zorro_read16(u32 addr) {
    u16 v = *reinterpret_cast<volatile u16*>(addr);
    io_barrier();
    return v;
}
inline void zorro_write16(u32 addr, u16 v) {
    *reinterpret_cast<volatile u16*>(addr) = v;
    io_barrier();
}

// I/O ports. Numbers below 0x10000 are the PCMCIA slot's ports: port P is the byte at
// physical 0xa20000 + P, and a word at an even port carries P on D15-D8 and P + 1 on D7-D0
// (on a data port, two bytes of the card's FIFO). Larger numbers are board registers by their
// kernel address. Drivers keep either kind in a device's base address and apply no mapping
// of their own.
constexpr u32 PCMCIA_IO_PHYS = 0xa20000, PCMCIA_IO_PORTS = 0x10000;
inline u32 port_address(u32 port) { return port < PCMCIA_IO_PORTS ? amiga_io(PCMCIA_IO_PHYS + port) : port; }
inline u8 port_read8(u32 port) { return zorro_read8(port_address(port)); }
inline void port_write8(u32 port, u8 v) { zorro_write8(port_address(port), v); }
inline u16 port_read16(u32 port) { return zorro_read16(port_address(port)); }
inline void port_write16(u32 port, u16 v) { zorro_write16(port_address(port), v); }

// CIA registers: base + 0x100 x register number.
constexpr u32 CIAA_PHYS = 0xbfe001;
constexpr u32 CIAB_PHYS = 0xbfd000;
enum cia_reg : u32 {
    CIA_PRA = 0x000, CIA_PRB = 0x100, CIA_DDRA = 0x200, CIA_DDRB = 0x300, CIA_TALO = 0x400,
    CIA_TAHI = 0x500, CIA_TBLO = 0x600, CIA_TBHI = 0x700, CIA_SDR = 0xc00, CIA_ICR = 0xd00,
    CIA_CRA = 0xe00, CIA_CRB = 0xf00,
};

// The accelerator board's register block.
constexpr u32 RUZE_REGS_PHYS = 0xf60000;
enum ruze_reg : u32 {
    RUZE_RESET = 0x00, RUZE_RAMTIMING = 0x10, RUZE_RESET2 = 0x18, RUZE_RESET1 = 0x20,
    RUZE_IRQ_SETUP2 = 0x28, RUZE_IPL = 0x30, RUZE_IRQ_SETUP1 = 0x38,
    // The board's power switch: any write turns the machine off.
    RUZE_POWER_OFF = 0x3c,
};
inline u8 ruze_reg_read(u32 off) { return io_read8(RUZE_REGS_PHYS + off); }
inline void ruze_reg_write(u32 off, u8 v) {
    io_write8(RUZE_REGS_PHYS + off, v);
    io_sync();
}

// Bits of the model table and of the chip identification registers, kept apart from the
// registers so that they can be checked on their own.
asmlinkage u32 amiga_model_bits(u32 model);
asmlinkage const char* amiga_model_text(u32 model);
asmlinkage u32 amiga_denise_bits(u32 chipset, u16 deniseid);
asmlinkage u32 amiga_agnus_bits(u16 vposr);

asmlinkage void amiga_model_identify();
asmlinkage void amiga_boot_config();
