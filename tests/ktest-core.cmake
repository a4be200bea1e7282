# In-kernel suites of the kernel core: the text library, the command line and the kernel log.
ktest(lib)
ktest(cmdline)
ktest(printk)
