// Gayle, the A600/A1200 gate array, and the routines of its PCMCIA slot.
#pragma once
#include <tavek/types.h>

// Byte registers (physical; the kernel reaches them through AMIGA_IO_BASE).
constexpr u32 GAYLE_CARDSTATUS = 0xda8000;
constexpr u32 GAYLE_INTREQ = 0xda9000;
constexpr u32 GAYLE_INTEN = 0xdaa000;
constexpr u32 GAYLE_CONFIG = 0xdab000;
constexpr u32 GAYLE_RESET = 0xa40000;
constexpr u32 GAYLE_ATTRIBUTE = 0xa00000;  // the card's bytes at even addresses

constexpr u8 GAYLE_CFG_0V = 0x00, GAYLE_CFG_5V = 0x01, GAYLE_CFG_12V = 0x02;
constexpr u8 GAYLE_CFG_100NS = 0x08, GAYLE_CFG_150NS = 0x04, GAYLE_CFG_250NS = 0x00,
             GAYLE_CFG_720NS = 0x0c;
constexpr u8 GAYLE_CS_WR = 0x08, GAYLE_CS_DA = 0x10;
constexpr u8 CISTPL_END = 0xff;

extern "C" {
extern u8 gayle_config_shadow;
void pcmcia_reset();
int pcmcia_copy_tuple(unsigned char code, void* buffer, int maximum);
int pcmcia_program_voltage(int volts);
int pcmcia_access_speed(int nanoseconds);
void pcmcia_write_enable();
void pcmcia_write_disable();
}
