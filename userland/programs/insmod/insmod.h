/* insmod: links a relocatable PowerPC object against the running kernel and loads it. */
#ifndef INSMOD_H
#define INSMOD_H
#include <stddef.h>
#include <stdint.h>
#include <sys/module.h>

typedef struct {
    unsigned char ident[16];
    uint16_t type, machine;
    uint32_t version, entry, phoff, shoff, flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
} elf_header;

typedef struct {
    uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
} elf_section;

typedef struct {
    uint32_t name, value, size;
    unsigned char info, other;
    uint16_t shndx;
} elf_symbol;

typedef struct {
    uint32_t offset, info;
    int32_t addend;
} elf_rela;

enum {
    SHT_PROGBITS = 1,
    SHT_SYMTAB = 2,
    SHT_RELA = 4,
    SHT_NOBITS = 8,
    SHT_REL = 9,
    SHF_ALLOC = 2,
    SHN_UNDEF = 0,
    SHN_LORESERVE = 0xff00,
    SHN_ABS = 0xfff1,
    SHN_COMMON = 0xfff2,
};

/* One object file, checked: every offset and index it holds points inside it. */
struct object {
    const char* path;
    unsigned char* data;
    size_t length;
    const elf_header* header;
    const elf_section* sections;
    unsigned section_count;
    const char* section_names;
    const elf_symbol* symbols;
    unsigned symbol_count;
    const char* symbol_names;
    size_t symbol_names_size;
    /* Where each loaded section starts in the image; UINT32_MAX for those not loaded. */
    uint32_t* placed;
    /* The address of every symbol once the image's base is known. */
    uint32_t* values;
};

/* What the running kernel exports, module by module: the query call's answer of pairs
   {value, offset of the name} followed by the names. */
struct symbol_provider {
    uint32_t address; /* the module's record; 0 for the kernel itself */
    void* symbols;
    unsigned long symbol_count;
};
struct kernel_symbols {
    struct symbol_provider* providers;
    unsigned long count;
};

/* 0, or -1 after a message. */
int object_read(struct object* obj, const char* path);
const char* section_name(const struct object* obj, const elf_section* s);
const char* symbol_name(const struct object* obj, const elf_symbol* s);
/* The section of that name, or null. */
const elf_section* object_section(const struct object* obj, const char* name);

int kernel_symbols_read(struct kernel_symbols* ks);
/* The symbol's value, and in *provider the record address of the module exporting it (0 for
   the kernel itself); -1 when nothing exports it. */
int kernel_symbol_find(const struct kernel_symbols* ks, const char* name, uint32_t* value,
                       uint32_t* provider);

/* Applies every relocation of the loaded sections to the image built at `base`. */
int object_relocate(struct object* obj, unsigned char* image, uint32_t base);

#endif
