ktest(tty_ldisc)
