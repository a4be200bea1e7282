/* insmod [-k] [-s] [-o NAME] FILE: links a module object against the running kernel and its
   modules, reserves room with the create call and hands the finished image to the init call.
   -k marks the module for automatic cleaning; -s is accepted for the kernel's loader. */
#include "insmod.h"
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

/* Control runs straight through main: read the object, check its release, load the kernel's
   exports, resolve undefined symbols, lay out the image, reserve the room, then copy, relocate and
   describe the module. The order matters: create_module needs the final size, and the base it
   returns is needed before symbol values or relocations can be computed. struct layout carries the
   dependency list from resolve to place and fill_record, while obj->placed and obj->values carry
   section offsets and symbol addresses to relocation. A failure after the room is reserved also
   deletes the module. */
static uint32_t align_up(uint32_t v, uint32_t a) { return a > 1 ? (v + a - 1) & ~(a - 1) : v; }

static void usage(void) {
    fprintf(stderr, "usage: insmod [-k] [-s] [-o NAME] FILE\n");
    exit(2);
}

/* The module's name: the file's, without its folders and ".o". */
static char* name_of(const char* path) {
    const char* base = strrchr(path, '/');
    char* name = strdup(base ? base + 1 : path);
    size_t n = strlen(name);
    /* The length test keeps a file called just ".o" from getting an empty name; "dir/foo.o" gives
       "foo". */
    if (n > 2 && !strcmp(name + n - 2, ".o")) name[n - 2] = 0;
    return name;
}

/* Offsets count from the start of the image. resolve fills the dependency list and must run before
   place, because dep_count decides how much room the links take. */
struct layout {
    uint32_t deps_offset;
    uint32_t dep_count;
    uint32_t deps[64]; /* record addresses of the modules this one uses */
    uint32_t size;
};

/* Undefined symbols against the kernel's exports; every one missing is reported. */
static int resolve(struct object* obj, const struct kernel_symbols* ks, struct layout* l) {
    int missing = 0;
    /* Entry 0 of an ELF symbol table is the null symbol. */
    for (unsigned i = 1; i < obj->symbol_count; i++) {
        const elf_symbol* sym = &obj->symbols[i];
        const char* name = symbol_name(obj, sym);
        /* __this_module is left to set_values: its address is the image's base, unknown until
           create_module has answered. */
        if (sym->shndx != SHN_UNDEF || !name[0] || !strcmp(name, "__this_module")) continue;
        uint32_t provider;
        if (kernel_symbol_find(ks, name, &obj->values[i], &provider)) {
            fprintf(stderr, "insmod: %s: unresolved symbol %s\n", obj->path, name);
            missing = 1;
            continue;
        }
        /* Provider 0 is the kernel itself, which needs no dependency link. */
        if (!provider) continue;
        unsigned k = 0;
        while (k < l->dep_count && l->deps[k] != provider) k++;
        /* Several symbols from one module share one link: k stops early at an entry that already
           holds this record address. */
        if (k == l->dep_count) {
            if (k == sizeof l->deps / sizeof l->deps[0]) {
                fprintf(stderr, "insmod: %s: uses too many modules\n", obj->path);
                return -1;
            }
            l->deps[l->dep_count++] = provider;
        }
    }
    return missing ? -1 : 0;
}

/* Record, name, dependency links, then the loaded sections in their order. */
static int place(struct object* obj, const char* name, struct layout* l) {
    /* The extra byte is the name's closing zero, which fill_record writes with strcpy; the links
       after it then start on a word boundary. */
    uint32_t at = sizeof(struct loaded_module) + strlen(name) + 1;
    at = align_up(at, 4);
    l->deps_offset = at;
    at += l->dep_count * sizeof(struct module_dep_link);
    for (unsigned i = 1; i < obj->section_count; i++) {
        const elf_section* s = &obj->sections[i];
        if (!(s->flags & SHF_ALLOC) || (s->type != SHT_PROGBITS && s->type != SHT_NOBITS))
            continue;
        /* An alignment of 0 counts as 1. With at = 0x65 and an alignment of 8, 0x65 + 7 is 0x6c,
           and clearing the low three bits starts the section at 0x68. The mask in align_up works
           for powers of two only. */
        at = align_up(at, s->addralign ? s->addralign : 1);
        obj->placed[i] = at;
        /* The size is compared with the room left instead of being added first, so a huge value
           cannot wrap the 32-bit sum and slip under the limit. */
        if (at > 0x10000000 || s->size > 0x10000000 - at) {
            fprintf(stderr, "insmod: %s: too large\n", obj->path);
            return -1;
        }
        at += s->size;
    }
    /* The kernel refuses an exception table that ends the image: a word of padding follows
       one that would. */
    const elf_section* ex = object_section(obj, "__ex_table");
    if (ex && ex->size && obj->placed[ex - obj->sections] != UINT32_MAX &&
        obj->placed[ex - obj->sections] + ex->size == at)
        at += 4;
    l->size = at;
    return 0;
}

/* A module built for another release may lay out the kernel's records otherwise: its
   "kernel_version" tag must name the running one. A module without the tag is taken. */
static int version_matches(const struct object* obj) {
    const elf_section* s = object_section(obj, ".modinfo");
    /* A NOBITS section has no bytes in the file to read. */
    if (!s || s->type == SHT_NOBITS) return 1;
    struct utsname u;
    if (uname(&u) < 0) {
        fprintf(stderr, "insmod: uname: %s\n", strerror(errno));
        return 0;
    }
    const char* text = (const char*)obj->data + s->offset;
    static const char tag[] = "kernel_version=";
    for (uint32_t at = 0; at < s->size;) {
        const char* entry = text + at;
        /* The tags are zero-terminated strings in a row; the bound stops a last one without its
           zero from being read past the section. */
        size_t n = strnlen(entry, s->size - at);
        if (n >= sizeof tag - 1 && !strncmp(entry, tag, sizeof tag - 1)) {
            const char* version = entry + sizeof tag - 1;
            size_t vn = n - (sizeof tag - 1);
            /* Lengths are compared first, so a tag that is only the beginning of the running
               release does not match. */
            if (vn != strlen(u.release) || memcmp(version, u.release, vn)) {
                fprintf(stderr, "insmod: %s was built for kernel version %.*s, not %s\n", obj->path,
                        (int)vn, version, u.release);
                return 0;
            }
        }
        /* Steps over the string and its zero; an empty string still moves on by one byte, so the
           loop ends. */
        at += (uint32_t)n + 1;
    }
    return 1;
}

/* The kernel searches a module's exception table by halves: it must be sorted by the
   faulting instruction's address, whole pairs only. */
static int sort_exception_table(const struct object* obj, unsigned char* image) {
    const elf_section* s = object_section(obj, "__ex_table");
    if (!s || obj->placed[s - obj->sections] == UINT32_MAX) return 0;
    if (s->size % 8 || obj->placed[s - obj->sections] % 4) {
        fprintf(stderr, "insmod: %s: exception table of %u bytes is not whole aligned pairs\n", obj->path,
                (unsigned)s->size);
        return -1;
    }
    uint32_t* table = (uint32_t*)(image + obj->placed[s - obj->sections]);
    unsigned count = s->size / 8;
    /* Insertion sort: the pairs before i are in order, and larger ones move up until insn fits.
       Addresses 30, 10, 20 become 10, 30, 20 and then 10, 20, 30. Each fixup travels with its
       instruction. */
    for (unsigned i = 1; i < count; i++) {
        uint32_t insn = table[2 * i], fixup = table[2 * i + 1];
        unsigned k = i;
        for (; k > 0 && table[2 * (k - 1)] > insn; k--) {
            table[2 * k] = table[2 * (k - 1)];
            table[2 * k + 1] = table[2 * (k - 1) + 1];
        }
        table[2 * k] = insn;
        table[2 * k + 1] = fixup;
    }
    return 0;
}

/* Turns symbols into final addresses. Undefined ones other than __this_module keep what resolve
   stored, and symbols of sections that were not loaded are left alone. */
static void set_values(struct object* obj, uint32_t base) {
    for (unsigned i = 1; i < obj->symbol_count; i++) {
        const elf_symbol* sym = &obj->symbols[i];
        if (sym->shndx == SHN_UNDEF) {
            if (!strcmp(symbol_name(obj, sym), "__this_module")) obj->values[i] = base;
        } else if (sym->shndx == SHN_ABS) {
            obj->values[i] = sym->value;
        } else if (sym->shndx < obj->section_count && obj->placed[sym->shndx] != UINT32_MAX) {
            /* With base 0xc8000000, a section placed at 0x80 and a symbol value of 0x14, the
               address is 0xc8000094. */
            obj->values[i] = base + obj->placed[sym->shndx] + sym->value;
        }
    }
}

/* The address of a function the module defines, or 0. */
static uint32_t defined(const struct object* obj, const char* name) {
    for (unsigned i = 1; i < obj->symbol_count; i++) {
        const elf_symbol* sym = &obj->symbols[i];
        /* An undefined entry of this name is a mere reference, not a function of the module. The
           values are addresses only after set_values. */
        if (sym->shndx != SHN_UNDEF && !strcmp(symbol_name(obj, sym), name)) return obj->values[i];
    }
    return 0;
}

/* A section that is absent, not loaded or empty gives 0 for both ends, so a count taken from their
   difference is 0 too. */
static void section_bounds(const struct object* obj, const char* name, uint32_t base,
                           uint32_t* start, uint32_t* end) {
    const elf_section* s = object_section(obj, name);
    unsigned i = s ? (unsigned)(s - obj->sections) : 0;
    if (!s || obj->placed[i] == UINT32_MAX || !s->size) {
        *start = *end = 0;
        return;
    }
    *start = base + obj->placed[i];
    *end = *start + s->size;
}

/* Bytes are written through image, but the pointers stored in the record are built on base, where
   the kernel will see them. It needs the values from set_values for the three functions. */
static void fill_record(const struct object* obj, const char* name, const struct layout* l,
                        uint32_t base, int autoclean, unsigned char* image) {
    struct loaded_module* m = (struct loaded_module*)image;
    memset(m, 0, sizeof *m);
    m->record_size = sizeof *m;
    m->name = base + sizeof *m;
    strcpy((char*)image + sizeof *m, name);
    m->size = l->size;
    m->flags = autoclean ? MOD_AUTOCLEAN : 0;
    uint32_t start, end;
    section_bounds(obj, "__ksymtab", base, &start, &end);
    m->syms = start;
    m->symbol_count = (end - start) / sizeof(struct module_symbol);
    m->dep_count = l->dep_count;
    m->deps = l->dep_count ? base + l->deps_offset : 0;
    struct module_dep_link* links = (struct module_dep_link*)(image + l->deps_offset);
    for (unsigned k = 0; k < l->dep_count; k++) links[k].target = l->deps[k];
    m->init = defined(obj, "init_module");
    m->cleanup = defined(obj, "cleanup_module");
    m->can_unload = defined(obj, "can_unload");
    section_bounds(obj, "__ex_table", base, &m->ex_table_start, &m->ex_table_end);
}

int main(int argc, char** argv) {
    int autoclean = 0;
    const char* name = NULL;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-k"))
            autoclean = 1;
        else if (!strcmp(argv[i], "-s"))
            continue;
        else if (!strcmp(argv[i], "-o") && i + 1 < argc)
            name = argv[++i];
        else
            usage();
    }
    if (i + 1 != argc) usage();
    const char* path = argv[i];
    if (!name) name = name_of(path);

    struct object obj;
    struct kernel_symbols ks;
    struct layout l = {0};
    /* The chain stops at the first step that fails, and nothing is reserved in the kernel yet. */
    if (object_read(&obj, path) || !version_matches(&obj) || kernel_symbols_read(&ks) ||
        resolve(&obj, &ks, &l) || place(&obj, name, &l))
        return 1;
    uint32_t base = create_module(name, l.size);
    if (!base) {
        if (errno == EEXIST)
            fprintf(stderr, "insmod: a module named %s already exists\n", name);
        else
            fprintf(stderr, "insmod: create_module %s: %s\n", name, strerror(errno));
        return 1;
    }
    /* The zeros serve as the contents of NOBITS sections and of the gaps left by alignment. */
    unsigned char* image = calloc(1, l.size);
    int failed = !image;
    if (image) {
        for (unsigned k = 1; k < obj.section_count; k++) {
            const elf_section* s = &obj.sections[k];
            if (obj.placed[k] != UINT32_MAX && s->type == SHT_PROGBITS)
                memcpy(image + obj.placed[k], obj.data + s->offset, s->size);
        }
        set_values(&obj, base);
        /* Sorting follows relocation, since only then does the table hold the addresses to sort
           by. */
        failed = object_relocate(&obj, image, base) || sort_exception_table(&obj, image);
    }
    if (!failed) {
        fill_record(&obj, name, &l, base, autoclean, image);
        if (init_module(name, (struct loaded_module*)image) < 0) {
            fprintf(stderr, "insmod: init_module %s: %s\n", name, strerror(errno));
            failed = 1;
        }
    }
    /* The room reserved for a module that never ran is given back. */
    if (failed) delete_module(name);
    return failed;
}
