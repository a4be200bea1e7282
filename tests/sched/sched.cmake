# In-kernel suites of the scheduler, timers and time keeping, softirqs and their library
# (red-black trees).
# sched_threads switches between test threads made by hand, so it needs the processor
# layer's switch but not fork.
ktest(rbtree)
ktest(timer)
ktest(softirq)
ktest(sched)
ktest(sched_threads)
ktest(time)
ktest(ksoftirqd)
