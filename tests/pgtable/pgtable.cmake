# In-kernel suite of the page tables: on the 604e with its hashed table, on the 603e that
# reloads its TLB in software, and with every page of RAM reached through the page tables.
ktest(pgtable)
ktest(pgtable VARIANT a1200 ARGS -machine a1200)
ktest(pgtable VARIANT nobats APPEND nobats ARGS -machine a4000)
# The allocators hand out pages beyond the BATs; their suites on the smaller preset too.
foreach(suite page_alloc slab bootmem)
    ktest(${suite} VARIANT a1200 ARGS -machine a1200)
endforeach()
