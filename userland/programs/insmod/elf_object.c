/* Reading and checking a relocatable 32-bit big-endian PowerPC object. */
#include "insmod.h"
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Loads an object file into memory and sets pointers into it for the header, sections, symbols and
   names. object_read goes from file to header, section table, names and symbols in that order,
   because each step relies on what the earlier ones have checked. A failure prints a message and
   gives -1. The lookups at the end check nothing themselves, so they need an object that
   object_read accepted, and their results last only as long as obj->data. */
static int bad(const struct object* obj, const char* what) {
    fprintf(stderr, "insmod: %s: %s\n", obj->path, what);
    return -1;
}

static int read_file(struct object* obj) {
    int fd = open(obj->path, O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "insmod: %s: %s\n", obj->path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || st.st_size <= 0) {
        close(fd);
        return bad(obj, "cannot read the file");
    }
    obj->length = (size_t)st.st_size;
    obj->data = malloc(obj->length);
    size_t got = 0;
    /* read may return less than asked for, so it is repeated until the size from fstat is reached.
       A failed malloc skips the loop and is reported after the close. */
    while (obj->data && got < obj->length) {
        ssize_t n = read(fd, obj->data + got, obj->length - got);
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (!obj->data || got != obj->length) return bad(obj, "cannot read the file");
    return 0;
}

/* Within the file, with the alignment its records need. */
static int span_ok(const struct object* obj, uint32_t offset, uint32_t size, uint32_t align) {
    /* The size is compared with what is left after offset, since offset + size could wrap: in 1000
       bytes, offset 900 with size 200 fails because only 100 remain. */
    return offset <= obj->length && size <= obj->length - offset && offset % align == 0;
}

int object_read(struct object* obj, const char* path) {
    /* The cleared symbols pointer is what later shows whether a symbol table has been found. */
    memset(obj, 0, sizeof *obj);
    obj->path = path;
    if (read_file(obj)) return -1;
    const elf_header* h = (const elf_header*)obj->data;
    if (obj->length < sizeof *h || memcmp(h->ident, "\177ELF", 4)) return bad(obj, "not an ELF object");
    if (h->ident[4] != 1 || h->ident[5] != 2 || h->type != 1 || h->machine != 20)
        return bad(obj, "not a relocatable 32-bit big-endian PowerPC object");
    /* The entry size must match exactly, because the table is indexed as an array of elf_section. */
    if (h->shentsize != sizeof(elf_section) || !h->shnum ||
        !span_ok(obj, h->shoff, (uint32_t)h->shnum * sizeof(elf_section), 4) ||
        h->shstrndx >= h->shnum)
        return bad(obj, "bad section table");
    obj->header = h;
    obj->sections = (const elf_section*)(obj->data + h->shoff);
    obj->section_count = h->shnum;
    for (unsigned i = 1; i < obj->section_count; i++) {
        const elf_section* s = &obj->sections[i];
        /* A NOBITS section has no bytes in the file, so its offset and size go unchecked; its type
           must be looked at before any bytes are read through it. */
        if (s->type != SHT_NOBITS && !span_ok(obj, s->offset, s->size, 1))
            return bad(obj, "section outside the file");
        /* The second test passes 0 and powers of two: 8 & 7 is 0, but 12 & 11 is 8. */
        if (s->addralign > 4096 || (s->addralign & (s->addralign - 1)))
            return bad(obj, "bad section alignment");
    }
    /* The last byte of the names must be 0, so any name offset below the size gives a string that
       ends inside the table. */
    const elf_section* names = &obj->sections[h->shstrndx];
    /* Only sections 1 and up were checked against the file. */
    if (!h->shstrndx || names->type == SHT_NOBITS || !names->size ||
        obj->data[names->offset + names->size - 1])
        return bad(obj, "bad section names");
    obj->section_names = (const char*)obj->data + names->offset;
    for (unsigned i = 0; i < obj->section_count; i++) {
        const elf_section* s = &obj->sections[i];
        if (s->name >= names->size) return bad(obj, "bad section names");
        if (s->type != SHT_SYMTAB) continue;
        if (obj->symbols) return bad(obj, "more than one symbol table");
        /* The size must be a whole number of entries, and the link must name a real section, as
           that is where the symbols' names are. */
        if (s->entsize != sizeof(elf_symbol) || s->size % sizeof(elf_symbol) ||
            !span_ok(obj, s->offset, s->size, 4) || !s->link || s->link >= obj->section_count)
            return bad(obj, "bad symbol table");
        const elf_section* strings = &obj->sections[s->link];
        if (strings->type == SHT_NOBITS || !strings->size ||
            obj->data[strings->offset + strings->size - 1])
            return bad(obj, "bad symbol names");
        obj->symbols = (const elf_symbol*)(obj->data + s->offset);
        obj->symbol_count = s->size / sizeof(elf_symbol);
        obj->symbol_names = (const char*)obj->data + strings->offset;
        obj->symbol_names_size = strings->size;
    }
    if (!obj->symbols) return bad(obj, "no symbol table");
    for (unsigned i = 0; i < obj->symbol_count; i++) {
        const elf_symbol* sym = &obj->symbols[i];
        if (sym->name >= obj->symbol_names_size) return bad(obj, "bad symbol name");
        /* Indexes from SHN_LORESERVE up are special values, not places in the section table, so
           they are let through here; SHN_COMMON is one of them and is refused next. */
        if (sym->shndx != SHN_UNDEF && sym->shndx < SHN_LORESERVE && sym->shndx >= obj->section_count)
            return bad(obj, "symbol in a section that does not exist");
        if (sym->shndx == SHN_COMMON) return bad(obj, "common symbols are not supported");
    }
    obj->placed = malloc(obj->section_count * sizeof *obj->placed);
    obj->values = calloc(obj->symbol_count, sizeof *obj->values);
    if (!obj->placed || !obj->values) return bad(obj, "out of memory");
    /* malloc leaves placed unset, so each section gets UINT32_MAX, while calloc has already set
       the values to 0. */
    for (unsigned i = 0; i < obj->section_count; i++) obj->placed[i] = UINT32_MAX;
    return 0;
}

const char* section_name(const struct object* obj, const elf_section* s) {
    return obj->section_names + s->name;
}

const char* symbol_name(const struct object* obj, const elf_symbol* s) {
    return obj->symbol_names + s->name;
}

/* Skips section 0 and returns the first section of that name, or NULL when there is none. */
const elf_section* object_section(const struct object* obj, const char* name) {
    for (unsigned i = 1; i < obj->section_count; i++)
        if (!strcmp(section_name(obj, &obj->sections[i]), name)) return &obj->sections[i];
    return NULL;
}
