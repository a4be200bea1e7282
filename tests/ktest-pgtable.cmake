# In-kernel suite of the page tables: on the 604e with its hashed table, on the 603e that
# reloads its TLB in software, and with every page of RAM reached through the page tables.
ktest(pgtable)
function(pgtable_ktest name suite)
    boot_test(${name} IMAGE tavekimage-test EXIT poweroff
        EXPECT "ktest: [1-9][0-9]* passed, 0 failed"
        ARGS -append "debug=ser ktest=${suite} ${PGT_EXTRA}" ${ARGN})
endfunction()
pgtable_ktest(ktest-pgtable-a1200 pgtable -machine a1200)
set(PGT_EXTRA nobats)
pgtable_ktest(ktest-pgtable-nobats pgtable -machine a4000)
set(PGT_EXTRA "")
# The allocators hand out pages beyond the BATs; their suites on the smaller preset too.
foreach(suite page_alloc slab bootmem)
    pgtable_ktest(ktest-${suite}-a1200 ${suite} -machine a1200)
endforeach()
