# In-kernel suites of serial-line IP: header compression against hand-made segments.
ktest(slhc)
