# In-kernel suites of serial-line IP: header compression against hand-made segments, and
# SLIP over a test terminal.
ktest(slhc)
ktest(slip)
ktest(ppp_vj)
