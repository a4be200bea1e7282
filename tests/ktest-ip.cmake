# In-kernel suites of IPv4 receive, options, reassembly and output.
ktest(ip)
