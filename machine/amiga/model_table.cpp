// What each Amiga model brings, and the names of the machine-description bits as the boot
// summary and /proc/hardware print them.
#include <amiga/amigahw.h>
#include <amiga/amiga_names.h>

// Translates model numbers and chip identification values into amiga_hw_present bits and names.
// amiga_model_identify combines the results of the model, Denise and Agnus lookups; the name table
// then serves the boot summary and the hardware report. The functions keep no state, and model
// numbers out of range or unmatched chip identifications yield no bits.
struct model_row {
    const char* name;
    u32 bits;
};

// Shared by the A3000 and A3000T; the A3000+ row leaves out AMBER_FF and MAGIC_REKICK.
static constexpr u32 A3000_BITS = AMBER_FF | MAGIC_REKICK | A3000_SCSI | A3000_CLK | ZORRO3;

// Indexed by model number, so the row order must follow the AMI_ constants; row 0 has no bits and
// a null name.
static constexpr model_row model_rows[16] = {
    {nullptr, 0},
    {"A500", A2000_CLK},
    {"A500+", A2000_CLK},
    {"A600", A1200_IDE | PCMCIA | A2000_CLK},
    {"A1000", A2000_CLK},
    {"A1200", A1200_IDE | PCMCIA | A2000_CLK},
    {"A2000", A2000_CLK},
    {"A2500", A2000_CLK},
    {"A3000", A3000_BITS},
    {"A3000T", A3000_BITS},
    {"A3000+", A3000_SCSI | A3000_CLK | ZORRO3},
    {"A4000", A4000_IDE | A3000_CLK | ZORRO3},
    {"A4000T", A4000_SCSI | A4000_IDE | A3000_CLK | ZORRO3},
    {"CDTV", CD_ROM | A2000_CLK},
    {"CD32", CD_ROM | A2000_CLK},
    {"Draco", 0},
};

u32 amiga_model_bits(u32 model) { return model < 16 ? model_rows[model].bits : 0; }

// Null for 0 and from 16 upwards, so callers must check before printing; amiga_model_identify does
// so by its range test.
const char* amiga_model_text(u32 model) { return model < 16 ? model_rows[model].name : nullptr; }

u32 amiga_denise_bits(u32 chipset, u16 deniseid) {
    // Outside the three known chipsets the ID is not consulted, and amiga_model_identify passes 0
    // instead of reading the register.
    if (chipset != CS_OCS && chipset != CS_ECS && chipset != CS_AGA) return DENISE;
    // Only the low four bits count: 0xfc gives 0xc and DENISE_HR, 0xf8 gives LISA.
    switch (deniseid & 0xf) {
    case 0x8: return LISA;
    case 0xc: return DENISE_HR;
    default: return 0;
    }
}

u32 amiga_agnus_bits(u16 vposr) {
    // Bits 8 to 14 hold the chip ID; bit 15 is the long-frame flag, which can change while the
    // display runs, and is masked off: 0xa300 gives 0x23, ALICE_PAL.
    switch ((vposr >> 8) & 0x7f) {
    case 0x00: return AGNUS_PAL;
    case 0x10: return AGNUS_NTSC;
    case 0x20:
    case 0x21: return AGNUS_HR_PAL;
    case 0x22:
    case 0x23: return ALICE_PAL;
    case 0x30:
    case 0x31: return AGNUS_HR_NTSC;
    case 0x32:
    case 0x33: return ALICE_NTSC;
    default: return 0;
    }
}

// From the top bit down to PCMCIA; bit 0x4 is never set and ZORRO is printed apart.
const amiga_bit_name amiga_bit_names[AMIGA_NAMED_BITS] = {
    {VIDEO, "VIDEO", "Amiga Video"},
    {BLITTER, "BLITTER", "Blitter"},
    {AMBER_FF, "AMBER_FF", "Amber Flicker Fixer"},
    {AUDIO, "AUDIO", "Amiga Audio"},
    {FLOPPY, "FLOPPY", "Floppy Controller"},
    {A3000_SCSI, "A3000_SCSI", "SCSI Controller WD33C93 (A3000 style)"},
    {A4000_SCSI, "A4000_SCSI", "SCSI Controller NCR53C710 (A4000T style)"},
    {A1200_IDE, "A1200_IDE", "IDE Interface (A1200 style)"},
    {A4000_IDE, "A4000_IDE", "IDE Interface (A4000 style)"},
    {CD_ROM, "CD_ROM", "Internal CD ROM drive"},
    {KEYBOARD, "KEYBOARD", "Keyboard"},
    {MOUSE, "MOUSE", "Mouse Port"},
    {SERIAL, "SERIAL", "Serial Port"},
    {PARALLEL, "PARALLEL", "Parallel Port"},
    {A2000_CLK, "A2000_CLK", "Hardware Clock (A2000 style)"},
    {A3000_CLK, "A3000_CLK", "Hardware Clock (A3000 style)"},
    {CHIP_RAM, "CHIP_RAM", "Chip RAM"},
    {PAULA, "PAULA", "Paula 8364"},
    {DENISE, "DENISE", "Denise 8362"},
    {DENISE_HR, "DENISE_HR", "Denise 8373"},
    {LISA, "LISA", "Lisa 8375"},
    {AGNUS_PAL, "AGNUS_PAL", "Normal/Fat PAL Agnus 8367/8371"},
    {AGNUS_NTSC, "AGNUS_NTSC", "Normal/Fat NTSC Agnus 8361/8370"},
    {AGNUS_HR_PAL, "AGNUS_HR_PAL", "Fat Hires PAL Agnus 8372"},
    {AGNUS_HR_NTSC, "AGNUS_HR_NTSC", "Fat Hires NTSC Agnus 8372"},
    {ALICE_PAL, "ALICE_PAL", "PAL Alice 8374"},
    {ALICE_NTSC, "ALICE_NTSC", "NTSC Alice 8374"},
    {MAGIC_REKICK, "MAGIC_REKICK", "Magic Hard Rekick"},
    {PCMCIA, "PCMCIA", "PCMCIA Slot"},
};
