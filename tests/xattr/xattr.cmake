# In-kernel suite of the extended-attribute calls against attribute operations a test supplies.
ktest(xattr)
