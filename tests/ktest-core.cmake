# In-kernel suites of the kernel core: the text library, the command line, the kernel log and
# the delay loop.
ktest(lib)
ktest(cmdline)
ktest(printk)
ktest(delay)
