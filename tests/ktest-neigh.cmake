# In-kernel suites of the destination cache, the neighbour engine and the netfilter hooks.
ktest(dst)
ktest(netfilter)
ktest(neigh)
