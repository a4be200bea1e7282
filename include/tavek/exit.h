// The end of a task and its collection by the parent: exit, wait and the release of what a
// task owns, and the process-group tests of job control.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

struct task_struct;
struct mm_struct;
struct fs_struct;
struct files_struct;
struct completion;
struct exception_frame;

// wait4 options.
enum : unsigned long {
    WNOHANG = 0x1,
    WUNTRACED = 0x2,
    WAIT_OWN_CHILDREN = 1ul << 29,
    WAIT_ALL_CHILDREN = 1ul << 30,
    WAIT_CLONE_CHILDREN = 1ul << 31,
};

extern "C" {
// Adopts the children of every task that exits: the boot task, later the init thread.
extern task_struct* orphan_reaper;

__noreturn void task_exit(long code);
__noreturn void complete_and_exit(completion* done, long code);
void task_release(task_struct* p);

void exit_mm(task_struct* task);
void exit_files(task_struct* task);
void exit_fs(task_struct* task);
void files_struct_put(files_struct* files);
void fs_struct_put(fs_struct* fs);

int pgrp_session(int group);
int pgrp_orphan_check(int group, task_struct* ignored);
int pgrp_is_orphaned(int group);

mm_struct* lazy_mm_start();
void lazy_mm_end(mm_struct* map);
// The exit call of the system-call list does not return.
__noreturn word_service sys_exit;
}
