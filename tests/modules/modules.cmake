# Loadable modules: the two test modules loaded by the loader in user space, the records and
# answers of the module calls, and images the init call must refuse.
set(MODULES_RUN -machine a4000 -serial stdio -timeout-virtual 120 -initrd ${CMAKE_BINARY_DIR}/images/root.img)
set(MODULES_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status")

boot_test(boot-modules-calls EXIT poweroff
    EXPECT "modtest_use: sum 8484"
           "modtest_export: unloaded"
           "init_module: Invalid module header size."
           "init_module: mod->name out of bounds."
           "init_module: mod->ex_table_\\* invalid."
           "init_module: self-referential dependency in mod->deps."
           "init_module: found dependency that is \\(no longer\\?\\) a module."
           "init_module: changed module name to `bax' from `bad'"
           "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT ${MODULES_REJECT}
    ARGS ${MODULES_RUN} -append "console=ttyS0 root=/dev/ram0 modules-calls")

# The auto-loader: the real loader by alias, a logging one named by the sysctl, the loop the
# kernel stops (its message at most five times), and a loader that cannot be executed.
boot_test(boot-modules-autoload EXIT poweroff
    EXPECT "modtest_use: sum 8484"
           "kmod: runaway modprobe loop assumed and stopped"
           "failed to exec /nonexistent -s -k char-major-241, errno = 2"
           "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT ${MODULES_REJECT}
    ARGS ${MODULES_RUN} -append "console=ttyS0 root=/dev/ram0 modules-autoload")

# The loader's checks: the release tag, and an exception table sorted for the kernel's search.
boot_test(boot-modules-loader EXIT poweroff
    EXPECT "modcheck_extable: sorted, 3 of 3 faults fixed"
           "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT ${MODULES_REJECT} "modcheck_oldversion: loaded"
    ARGS ${MODULES_RUN} -append "console=ttyS0 root=/dev/ram0 modules-loader")

# The module list: its /proc texts, use references, the inter-module registry.
ktest(modules)
