/* The PowerPC relocations that the build's objects use (-mlongcall, ld.lld -r). */
#include "insmod.h"
#include <stdio.h>
#include <string.h>

/* object_relocate walks the relocation sections, checks the bounds of each entry it uses and
   passes the symbol's address plus addend to apply, which patches the image. obj->values must be
   final before it runs. Each field has two addresses: where it is written now and where it will
   lie in the kernel, and only the second enters a relative displacement. */
enum {
    R_PPC_NONE = 0,
    R_PPC_ADDR32 = 1,
    R_PPC_ADDR24 = 2,
    R_PPC_ADDR16 = 3,
    R_PPC_ADDR16_LO = 4,
    R_PPC_ADDR16_HI = 5,
    R_PPC_ADDR16_HA = 6,
    R_PPC_REL24 = 10,
    R_PPC_REL14 = 11,
    R_PPC_REL32 = 26,
};

/* Works byte by byte, high byte first, so p needs no alignment. */
static uint32_t load32(const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static void store32(unsigned char* p, uint32_t v) {
    p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
}
static void store16(unsigned char* p, uint32_t v) { p[0] = v >> 8, p[1] = v; }

/* A branch displacement fits its field (signed, `bits` wide, word-aligned). */
static int fits(int32_t v, int bits) {
    /* For 26 bits the limit is 0x2000000, so displacements run from -0x2000000 to 0x1fffffc in
       steps of 4. */
    int32_t limit = (int32_t)1 << (bits - 1);
    return v >= -limit && v < limit && !(v & 3);
}

static int apply(const struct object* obj, unsigned type, unsigned char* at, uint32_t s,
                 uint32_t p, const char* symbol) {
    uint32_t v = s, rel = s - p;
    switch (type) {
    case R_PPC_NONE:
        return 0;
    case R_PPC_ADDR32:
        store32(at, v);
        return 0;
    case R_PPC_ADDR24:
        store32(at, (load32(at) & ~0x03fffffcu) | (v & 0x03fffffc));
        return 0;
    case R_PPC_ADDR16:
    case R_PPC_ADDR16_LO:
        store16(at, v & 0xffff);
        return 0;
    case R_PPC_ADDR16_HI:
        store16(at, v >> 16);
        return 0;
    case R_PPC_ADDR16_HA:
        /* Code adds the low half as a signed number, so the high half is rounded up to make good
           for it: 0x12348000 stores 0x1235 here, and 0x12350000 - 0x8000 gives the address back. */
        store16(at, (v + 0x8000) >> 16);
        return 0;
    case R_PPC_REL24:
        if (!fits((int32_t)rel, 26)) break;
        /* Only the displacement changes; the six opcode bits and the two lowest bits stay. */
        store32(at, (load32(at) & ~0x03fffffcu) | (rel & 0x03fffffc));
        return 0;
    case R_PPC_REL14:
        if (!fits((int32_t)rel, 16)) break;
        store32(at, (load32(at) & ~0xfffcu) | (rel & 0xfffc));
        return 0;
    case R_PPC_REL32:
        store32(at, rel);
        return 0;
    default:
        fprintf(stderr, "insmod: %s: unknown relocation type %u (symbol %s)\n", obj->path, type,
                symbol);
        return -1;
    }
    fprintf(stderr, "insmod: %s: relocation of %s out of range\n", obj->path, symbol);
    return -1;
}

int object_relocate(struct object* obj, unsigned char* image, uint32_t base) {
    for (unsigned i = 1; i < obj->section_count; i++) {
        const elf_section* r = &obj->sections[i];
        if (r->type == SHT_REL) {
            fprintf(stderr, "insmod: %s: relocations without addends are not supported\n",
                    obj->path);
            return -1;
        }
        if (r->type != SHT_RELA || r->info >= obj->section_count) continue;
        if (obj->placed[r->info] == UINT32_MAX) continue; /* debugging data: not loaded */
        const elf_section* target = &obj->sections[r->info];
        if (r->entsize != sizeof(elf_rela) || r->size % sizeof(elf_rela) || r->offset % 4) {
            fprintf(stderr, "insmod: %s: bad relocation section\n", obj->path);
            return -1;
        }
        const elf_rela* rel = (const elf_rela*)(obj->data + r->offset);
        for (uint32_t k = 0; k < r->size / sizeof(elf_rela); k++) {
            /* An info of 0x50a means symbol 5 and type 10, R_PPC_REL24. */
            unsigned sym = rel[k].info >> 8, type = rel[k].info & 0xff;
            unsigned width = type == R_PPC_ADDR16 || type == R_PPC_ADDR16_LO ||
                                     type == R_PPC_ADDR16_HI || type == R_PPC_ADDR16_HA
                                 ? 2
                                 : 4;
            /* The offset is tested before it is subtracted, so the difference cannot wrap. In a
               section of 6 bytes, offset 4 takes a 2-byte field but not a 4-byte one. */
            if (sym >= obj->symbol_count || target->type == SHT_NOBITS ||
                rel[k].offset > target->size || width > target->size - rel[k].offset) {
                fprintf(stderr, "insmod: %s: relocation outside its section\n", obj->path);
                return -1;
            }
            uint32_t where = obj->placed[r->info] + rel[k].offset;
            uint32_t s = obj->values[sym] + (uint32_t)rel[k].addend;
            if (apply(obj, type, image + where, s, base + where,
                      symbol_name(obj, &obj->symbols[sym])))
                return -1;
        }
    }
    return 0;
}
