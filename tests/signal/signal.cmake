# In-kernel suites of signals: sending and queueing, group sends, the mask and action calls,
# delivery with its frames and sigreturn.
ktest(signal)
ktest(signal_kill)
ktest(signal_calls)
ktest(signal_frame)
