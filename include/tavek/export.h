// The export table: {address, name} pairs that the module loader links modules against.
#pragma once
#include <tavek/types.h>
#include <tavek/abi/module.h>

#define EXPORT_SYMBOL(sym)                                                                   \
    [[gnu::section(".kstrtab")]] static const char __kstrtab_##sym[] = #sym;                 \
    [[gnu::used, gnu::section("__ksymtab")]] static const module_symbol __ksymtab_##sym = {  \
        (u32)(uintptr_t)&sym, __kstrtab_##sym}
