// The 32-bit ELF records the program loader reads and the core writer produces, and the a.out
// header of old program interpreters. Fields are big-endian on disk, which is this processor's
// own order; loaders still read them through the byte-order helpers.
#pragma once
#include <tavek/types.h>
#include <tavek/byteorder.h>

struct elf32_header {
    u8 ident[16];
    u16 type;
    u16 machine;
    u32 version;
    u32 entry;
    u32 phoff;
    u32 shoff;
    u32 flags;
    u16 ehsize;
    u16 phentsize;
    u16 phnum;
    u16 shentsize;
    u16 shnum;
    u16 shstrndx;
};
static_assert(sizeof(elf32_header) == 52);

struct elf32_phdr {
    u32 type;
    u32 offset;
    u32 vaddr;
    u32 paddr;
    u32 filesz;
    u32 memsz;
    u32 flags;
    u32 align;
};
static_assert(sizeof(elf32_phdr) == 32);

struct elf32_note {
    u32 namesz;
    u32 descsz;
    u32 type;
};

enum : u32 {
    ET_EXEC = 2,
    ET_DYN = 3,
    ET_CORE = 4,
    EM_PPC = 20,
    PT_LOAD = 1,
    PT_INTERP = 3,
    PT_NOTE = 4,
    PF_X = 1,
    PF_W = 2,
    PF_R = 4,
    NT_PRSTATUS = 1,
    NT_PRFPREG = 2,
    NT_PRPSINFO = 3,
    NT_TASKSTRUCT = 4,
};

inline bool elf_ident_ok(const u8* ident) {
    return ident[0] == 0x7f && ident[1] == 'E' && ident[2] == 'L' && ident[3] == 'F';
}

// The first 32 bytes of an a.out file.
struct aout_header {
    u32 magic;  // the low 16 bits are the magic number
    u32 text;
    u32 data;
    u32 bss;
    u32 syms;
    u32 entry;
    u32 trsize;
    u32 drsize;
};
static_assert(sizeof(aout_header) == 32);

enum : u32 {
    AOUT_OMAGIC = 0407,
    AOUT_ZMAGIC = 0413,
    AOUT_QMAGIC = 0314,
};

// The auxiliary-vector types the loader passes.
enum : u32 {
    AT_NULL = 0,
    AT_PHDR = 3,
    AT_PHENT = 4,
    AT_PHNUM = 5,
    AT_PAGESZ = 6,
    AT_BASE = 7,
    AT_FLAGS = 8,
    AT_ENTRY = 9,
    AT_UID = 11,
    AT_EUID = 12,
    AT_GID = 13,
    AT_EGID = 14,
    AT_HWCAP = 16,
    AT_CLKTCK = 17,
    AT_DCACHEBSIZE = 19,
    AT_ICACHEBSIZE = 20,
    AT_UCACHEBSIZE = 21,
    AT_IGNOREPPC = 22,
};

// The process-status and process-information notes of core files.
struct core_timeval {
    s32 sec, usec;
};

struct core_status {
    s32 signo, code, error;
    s16 cursig;
    u16 pad;
    u32 sigpend, sighold;
    s32 pid, ppid, pgrp, sid;
    core_timeval utime, stime, cutime, cstime;
    u32 regs[48];
    s32 fpvalid;
};
static_assert(sizeof(core_status) == 268);

struct core_psinfo {
    s8 state;
    char sname;
    s8 zombie;
    s8 nice;
    u32 flags;
    u32 uid, gid;
    s32 pid, ppid, pgrp, sid;
    char fname[16];
    char psargs[80];
};
static_assert(sizeof(core_psinfo) == 128);

// The task-record note carries the record padded to this size.
constexpr u32 task_note_size = 992;
