# In-kernel suites of the system services: identities, limits, names, reboot, notifier
# chains and the sysctl tree.
ktest(sys)
