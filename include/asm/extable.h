// The exception table: for each instruction that may fault on a user address, where execution
// resumes. The kernel's own table is sorted at boot; module tables arrive sorted.
#pragma once
#include <tavek/types.h>

struct exception_table_entry {
    unsigned long insn;
    unsigned long fixup;
};
static_assert(sizeof(exception_table_entry) == 8);

extern "C" {
extern exception_table_entry __start___ex_table[], __stop___ex_table[];
// Fix-up for the instruction at address, 0 when no table has one.
unsigned long search_exception_table(unsigned long address);
void sort_exception_table();
// One table, sorted by insn.
unsigned long exception_table_lookup(const exception_table_entry* start,
                                     const exception_table_entry* end, unsigned long address);
void exception_table_sort(exception_table_entry* start, exception_table_entry* end);
}
