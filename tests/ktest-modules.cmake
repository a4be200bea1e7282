# The module list: its /proc texts, use references, the inter-module registry.
ktest(modules)
