# In-kernel suites of the IPv4 route cache.
ktest(route)
ktest(peer)
ktest(route_files)
