# In-kernel suites of the page-fault entry, the exception tables, user-memory access, the
# Internet checksums and the alignment fix-up.
ktest(extable)
ktest(uaccess)
ktest(checksum)
ktest(alignment)
