# Code pages: the registry, the built-in table and the UTF-8 routines.
ktest(nls)
