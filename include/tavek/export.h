// The export table: {address, name} pairs that the module loader links modules against.
#pragma once
#include <tavek/types.h>

struct module_symbol {
    u32 value;
    const char* name;
};
static_assert(sizeof(module_symbol) == 8);

#define EXPORT_SYMBOL(sym)                                                                   \
    [[gnu::section(".kstrtab")]] static const char __kstrtab_##sym[] = #sym;                 \
    [[gnu::used, gnu::section("__ksymtab")]] static const module_symbol __ksymtab_##sym = {  \
        (u32)(uintptr_t)&sym, __kstrtab_##sym}
