/* The running kernel's exports and those of its modules, read with the query call: each answer
   is bounded by the buffer handed in, and -ENOSPC says how much more is needed. */
#include "insmod.h"
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The answer of one query in a buffer of its size; null after a message. */
static void* query_all(const char* name, int which, unsigned long* count) {
    unsigned long size = 1024;
    for (;;) {
        void* buffer = malloc(size);
        if (!buffer) break;
        unsigned long needed = 0;
        if (query_module(name, which, buffer, size, &needed) == 0) {
            *count = needed;
            return buffer;
        }
        free(buffer);
        if (errno != ENOSPC || needed <= size) break;
        size = needed;
    }
    fprintf(stderr, "insmod: cannot query %s: %s\n", name ? name : "the kernel", strerror(errno));
    return NULL;
}

static int add_provider(struct kernel_symbols* ks, const char* name, uint32_t address) {
    struct symbol_provider* p = &ks->providers[ks->count];
    p->address = address;
    p->symbols = query_all(name, QM_SYMBOLS, &p->symbol_count);
    if (!p->symbols) return -1;
    ks->count++;
    return 0;
}

int kernel_symbols_read(struct kernel_symbols* ks) {
    unsigned long module_count;
    char* names = query_all(NULL, QM_MODULES, &module_count);
    if (!names) return -1;
    ks->providers = calloc(module_count + 1, sizeof *ks->providers);
    ks->count = 0;
    if (!ks->providers || add_provider(ks, NULL, 0)) return -1;
    const char* name = names;
    for (unsigned long i = 0; i < module_count; i++, name += strlen(name) + 1) {
        struct module_info info;
        unsigned long ignored;
        /* A module that went away meanwhile, or is not running, offers nothing. */
        if (query_module(name, QM_INFO, &info, sizeof info, &ignored) < 0) continue;
        if ((info.flags & (MOD_RUNNING | MOD_DELETED)) != MOD_RUNNING) continue;
        if (add_provider(ks, name, info.address)) return -1;
    }
    return 0;
}

int kernel_symbol_find(const struct kernel_symbols* ks, const char* name, uint32_t* value,
                       uint32_t* provider) {
    for (unsigned long i = 0; i < ks->count; i++) {
        const struct symbol_provider* p = &ks->providers[i];
        const struct module_symbol* pairs = p->symbols;
        for (unsigned long k = 0; k < p->symbol_count; k++) {
            if (strcmp((const char*)p->symbols + pairs[k].name, name)) continue;
            *value = pairs[k].value;
            *provider = p->address;
            return 0;
        }
    }
    return -1;
}
