# In-kernel suites of the Amiga machine layer.
ktest(amiga_bootinfo)
ktest(amiga_model)
ktest(amiga_irq)
ktest(amiga_time)
