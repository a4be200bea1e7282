# In-kernel suites of the network device layer: registry, roads, scheduler, link headers,
# multicast lists and boot settings, through loopback and a test device.
ktest(netdev)
# A Hydra set-up that fails for want of memory leaves no handler on the shared line.
ktest(ether_probe ARGS -machine a4000 -net hydra)
# The LANCE boards' transmit paths with a transmit that never completes.
ktest(lance_tx ARGS -machine a4000 -net a2065,fault=tx-hang@1 -net ariadne,fault=tx-hang@1)
