# In-kernel suites of serial-line IP: header compression against hand-made segments, SLIP
# over a test terminal, and VJ frames through a PPP unit's receive path.
ktest(slhc)
ktest(slip)
ktest(ppp_vj)
