ktest(tty_ldisc)
ktest(chrdev)
ktest(serial)
