// Process-group tests of job control: a group's session, and whether the group is orphaned
// (no member has a parent in another group of the same session to continue it).
#include "core/process/fork_internal.h"

extern "C" int pgrp_session(int group) {
    int fallback = -1;
    for_each_task(p) {
        if (p->session <= 0) continue;
        if (p->process_group == group) return p->session;
        if (p->pid == group) fallback = p->session;
    }
    return fallback;
}

extern "C" int pgrp_orphan_check(int group, task_struct* ignored) {
    for_each_task(p) {
        if (p == ignored || p->process_group != group || p->state == TASK_ZOMBIE) continue;
        task_struct* parent = p->parent;
        if (parent->pid != 1 && parent->process_group != group && parent->session == p->session)
            return 0;
    }
    return 1;
}

extern "C" int pgrp_is_orphaned(int group) { return pgrp_orphan_check(group, nullptr); }
