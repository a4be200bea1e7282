// What the ELF loader's files share: the initial stack, the mapping of one segment, and the
// constants of the format as this system loads it.
#pragma once
#include <tavek/elf.h>
#include <tavek/binfmt.h>

struct file;

// Shared objects run as programs are placed here, less their first segment's page address.
constexpr u32 ELF_ET_DYN_BASE = 0x08000000;
constexpr u32 ELF_MAX_PHDRS_BYTES = 65536;
constexpr u32 ELF_INTERP_PHDRS_BYTES = 4096;
constexpr u32 ELF_INTERP_PATH_MAX = 4096;
// What a failed interpreter load returns in place of an entry address.
constexpr u32 ELF_LOAD_FAILED = ~0u;

inline bool elf_bad_addr(u32 address) { return address > 0x80000000u; }
inline u32 elf_page_start(u32 v) { return v & ~4095u; }
inline u32 elf_page_offset(u32 v) { return v & 4095u; }
inline u32 elf_page_align(u32 v) { return (v + 4095u) & ~4095u; }

// The argument counts, pointer arrays and auxiliary vector below the strings at p; the new
// stack pointer, or 0 when a string could not be measured again.
u32 create_elf_tables(u32 p, int argc, int envc, const elf32_header* exec, u32 load_addr,
                      u32 load_bias, u32 interp_load_addr, bool aout_interp);

// Maps one loadable segment at address (page-rounded down) from its file offset; the mapped
// address, or an error number.
u32 elf_map(file* f, u32 address, const elf32_phdr* phdr, u32 prot, u32 flags);
// Memory protection from a segment's flags.
u32 elf_segment_prot(u32 flags);
// Zeroes the rest of the page that holds address, in the current map.
void elf_padzero(u32 address);
// Anonymous memory from the page-rounded start to the page-rounded end.
u32 elf_set_brk(u32 start, u32 end);
// Reads count bytes at offset; -ENOEXEC when the file holds fewer.
int elf_read_exact(file* f, u32 offset, void* buffer, u32 count);

// Whether every loadable segment can be mapped as it stands: file data within its memory, page
// offsets of address and file alike, and no end that wraps or passes user space.
bool elf_segments_sound(const elf32_header& ex, const elf32_phdr* phdrs);

u32 load_elf_interp(const elf32_header* header, file* interpreter, u32* interp_load_addr);
u32 load_aout_interp(const aout_header* header, file* interpreter);
