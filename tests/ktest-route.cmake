# In-kernel suites of the IPv4 route cache.
ktest(route)
ktest(peer)
ktest(route_files)
ktest(route_feedback)
ktest(route_resolve)
# The table and the peer threshold as boot sizes them on small and larger machines.
ktest(route VARIANT m16 ARGS -m 16)
ktest(route VARIANT m128 ARGS -m 128)
ktest(peer VARIANT m16 ARGS -m 16)
