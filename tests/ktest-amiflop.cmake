ktest(amiflop_track)
