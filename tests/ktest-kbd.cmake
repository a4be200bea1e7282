ktest(kbd)
