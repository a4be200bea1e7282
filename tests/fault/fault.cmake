# In-kernel suites of the page-fault entry, the exception tables, user-memory access, the
# Internet checksums and the alignment fix-up.
ktest(extable)
ktest(uaccess)
ktest(checksum)
ktest(alignment)

# The faults of the user copies also on the 603's software-TLB road and the 601's BATs.
foreach(cpu 601 603e)
    foreach(suite uaccess alignment)
        ktest(${suite} VARIANT ${cpu} ARGS -cpu ${cpu})
    endforeach()
endforeach()
