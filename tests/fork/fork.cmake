# An oops in a kernel thread prints its report and ends only that thread: the suite that
# provokes it goes on to its last case and the machine powers off.
boot_test(boot-fork-oops-ends-the-thread IMAGE tavekimage-test EXIT poweroff
    EXPECT "Oops: Exception in kernel mode, sig: 4"
           "NIP: [0-9A-F]+ XER: [0-9A-F]+ LR: [0-9A-F]+ SP: [0-9A-F]+ REGS: "
           "ktest: [1-9][0-9]* passed, 0 failed"
    ARGS -append "debug=ser ktest=fork")

# In-kernel suite of fork, exit and wait: kernel threads started through the clone call,
# reaped by their parent or the reaper, pids, limits and sharing by the clone flags.
ktest(fork)
