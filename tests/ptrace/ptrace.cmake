# In-kernel suite of process tracing: attach and detach rules, the user area, the resume
# requests, and the capability test.
ktest(ptrace)
