# In-kernel suite of reclaim: the LRU lists, the bounds of a reclaim pass, the out-of-memory
# score.
ktest(reclaim)
