# In-kernel suites of the IPv4 route cache.
ktest(route)
ktest(peer)
ktest(route_files)
ktest(route_feedback)
ktest(route_resolve)
# The table and the peer threshold as boot sizes them on a small machine.
ktest(route VARIANT m16 ARGS -m 16)
ktest(peer VARIANT m16 ARGS -m 16)
# Multicast group membership of devices and socks.
ktest(igmp)
