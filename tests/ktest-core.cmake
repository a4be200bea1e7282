# In-kernel suites of the kernel core: the text library, the command line, the kernel log and
# the delay loop.
ktest(lib)
ktest(cmdline)
ktest(printk)
ktest(delay)
# The profiling buffer exists only when the command line asks for it.
ktest(profile APPEND profile=2)
