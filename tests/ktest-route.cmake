# In-kernel suites of the IPv4 route cache.
ktest(route)
ktest(peer)
ktest(route_files)
ktest(route_feedback)
ktest(route_resolve)
