# The generic serial layer, and the IOBlix boards in the emulator (one full board and one
# with two of its four UARTs fitted).
ktest(generic_serial)
set(IOBLIX_KTEST_ARGS -ioblix -ioblix uarts=2 -port-event 0:ioblix.0.1:cts=0 -port-event 0:ioblix.0.2:cts=0,dsr=0)
ktest(ioblix ARGS ${IOBLIX_KTEST_ARGS})
# A minute of emulated time without DSR, apart so that it runs beside the rest.
ktest(ioblix_drain ARGS ${IOBLIX_KTEST_ARGS})
