# In-kernel suites of the network device layer: registry, roads, scheduler, link headers,
# multicast lists and boot settings, through loopback and a test device.
ktest(netdev)
