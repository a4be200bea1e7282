// Test fixture: three loads that fault on an unmapped address, whose exception-table pairs
// are written out of order; the kernel finds them by halves only once the loader sorted them.
// The loads and their table come from the last object (pairs.cpp), so the table is the last
// thing in the image.
#include <tavek/module.h>
#include <tavek/kernel.h>
#include <asm/extable.h>

MODULE_KERNEL_VERSION;

extern "C" {
// Each returns the word at the address, or -14 when reading it faulted.
long modcheck_load0(const void* address);
long modcheck_load1(const void* address);
long modcheck_load2(const void* address);
}

extern "C" {
int init_module() {
    int sorted = 1;
    for (const exception_table_entry* e = __this_module.ex_table_start;
         e && e + 1 < __this_module.ex_table_end; ++e)
        sorted &= e[0].insn < e[1].insn;
    int fixed = 0;
    const void* unmapped = reinterpret_cast<const void*>(0x10);
    fixed += modcheck_load0(unmapped) == -14;
    fixed += modcheck_load1(unmapped) == -14;
    fixed += modcheck_load2(unmapped) == -14;
    printk("<6>modcheck_extable: %s, %d of 3 faults fixed\n", sorted ? "sorted" : "unsorted", fixed);
    return 0;
}
void cleanup_module() {}
}
