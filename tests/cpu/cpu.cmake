# In-kernel suites of the processor layer.
ktest(cpu_table)
ktest(cpu_mmu)
ktest(cpu_syscall)
ktest(cpu_prims)
ktest(cpu_traps)
ktest(cpu_semaphore)
ktest(cpu_task)

# The set-up routines on the processor families, with the PLL and L3 settings that withdraw nap.
foreach(c "604e|-cpu 604e" "750|-pvr 0x00084202" "750cx-pll9|-pvr 0x00082201 -hid1 0x90000000"
          "750cx-pll8|-pvr 0x00082201 -hid1 0x80000000" "750fx-no-dpm|-pvr 0x70000200"
          "750fx-dual-pll|-pvr 0x70000102 -hid1 0x30000000" "7410|-pvr 0x800c1104"
          "7450-l3-on|-pvr 0x80000201 -l3cr 0x80000000" "7455-l3-off|-pvr 0x80010200 -l3cr 0"
          "7455-prefetch|-pvr 0x80010302" "603e|-cpu 603e" "601|-pvr 0x00010001")
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 variant)
    list(GET parts 1 cpu)
    separate_arguments(cpu)
    ktest(cpu_setup VARIANT ${variant} ARGS -strict ${cpu})
endforeach()
