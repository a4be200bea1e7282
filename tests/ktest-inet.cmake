# In-kernel suites of the IPv4 forwarding tables.
ktest(fib)
