# The allocation-failure hook of the test image.
ktest(failalloc)
