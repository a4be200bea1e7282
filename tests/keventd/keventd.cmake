# keventd: deferred work run by its own kernel thread.
ktest(keventd)
