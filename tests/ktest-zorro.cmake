# In-kernel suites of the Zorro bus, the L2/L3 cache control with /proc/ppc_htab, and
# /proc/cpuinfo's lines.
ktest(zorro ARGS -machine a4000)

# The cache sequences where each register exists, and their absence elsewhere; /proc/ppc_htab
# with the 604 monitor, without it, and without a hash table.
ktest(l2cr ARGS -machine a4000 -strict)
ktest(l2cr VARIANT 750 ARGS -machine a3000 -strict)
ktest(l2cr VARIANT 7455 ARGS -machine a4000t -strict)
ktest(l2cr VARIANT 603e ARGS -machine a1200 -strict)

ktest(cpuinfo ARGS -machine a4000)
