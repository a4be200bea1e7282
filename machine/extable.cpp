// Searching the exception tables: the kernel's own, sorted once at boot, and one per loaded
// module, newest first.
#include <asm/extable.h>
#include <tavek/compiler.h>
#include <tavek/module.h>

asmlinkage void exception_table_sort(exception_table_entry* start, exception_table_entry* end) {
    // The linker leaves the pairs almost in order, object by object.
    for (exception_table_entry* p = start + 1; p < end; ++p) {
        exception_table_entry e = *p;
        exception_table_entry* q = p;
        for (; q > start && q[-1].insn > e.insn; --q) *q = q[-1];
        *q = e;
    }
}

asmlinkage void sort_exception_table() { exception_table_sort(__start___ex_table, __stop___ex_table); }

asmlinkage unsigned long exception_table_lookup(const exception_table_entry* start,
                                                const exception_table_entry* end,
                                                unsigned long address) {
    long first = 0, last = long(end - start) - 1;
    while (first <= last) {
        long middle = first + (last - first) / 2;
        unsigned long insn = start[middle].insn;
        if (insn == address) return start[middle].fixup;
        if (insn < address)
            first = middle + 1;
        else
            last = middle - 1;
    }
    return 0;
}

asmlinkage unsigned long search_exception_table(unsigned long address) {
    for (const loaded_module* m = loaded_modules; m; m = m->next) {
        if (!m->ex_table_start) continue;
        unsigned long fixup = exception_table_lookup(m->ex_table_start, m->ex_table_end, address);
        if (fixup) return fixup;
    }
    return 0;
}
