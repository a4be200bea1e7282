# In-kernel suite of the Unix-domain family: the automatic-name search.
ktest(unix)
