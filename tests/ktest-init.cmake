# The init thread's set-up and root words, run on the boot task before the init thread.
ktest(init)
