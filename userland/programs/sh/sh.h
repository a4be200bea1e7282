/* The shell's shared records: a parsed command line as a list of pipelines joined by ;, &&,
   || and &, and the jobs it keeps for job control. */
#ifndef SH_H
#define SH_H
#include <sys/types.h>

#define SH_LINE_MAX 4096
#define SH_WORDS_MAX 128
#define SH_CMDS_MAX 16

struct redirect {
    int fd;           /* the descriptor redirected, or -1 */
    const char* path; /* its file, or 0 for a copy of another descriptor */
    int flags;        /* open flags */
    int from;         /* the descriptor copied when there is no file ("2>&1") */
};

struct command {
    char* argv[SH_WORDS_MAX + 1];
    int argc;
    struct redirect redirects[4];
    int nredirects;
};

enum joiner { JOIN_END, JOIN_SEQ, JOIN_AND, JOIN_OR, JOIN_BACKGROUND };

struct pipeline {
    struct command cmds[SH_CMDS_MAX];
    int ncmds;
    enum joiner then; /* how the next pipeline follows this one */
};

/* Parses the next pipeline of the text, up to the operator that ends it, and moves the text
   on: 0, 1 when no command is left, or -1 after printing why. Variables are expanded here,
   so each pipeline sees what the ones before it set. */
int sh_parse_pipeline(const char** text, struct pipeline* out);
/* Replaces a glob word (its unquoted '*' and '?' held as SH_GLOB_STAR and SH_GLOB_ONE) by the
   names it matches in one directory, sorted; the word itself when none match. 0, -1 when
   the command has no room, SH_GLOB_FAILED (said already) when the directory could not be
   read to its end. */
#define SH_GLOB_STAR '\001'
#define SH_GLOB_ONE '\002'
#define SH_GLOB_FAILED (-2)
int sh_glob_word(struct command* c, char* word, int (*add)(struct command*, char*));
/* The glob marks of a word turned back into the characters typed. */
void sh_glob_unmark(char* word);
/* Forgets the names the last pipeline's globs made. */
void sh_glob_reset(void);
/* Runs a whole command line; the last pipeline's status, 2 for a syntax error. */
int sh_run_text(const char* text);

/* Variables: the environment is the one store. */
const char* sh_getvar(const char* name);
void sh_setvar(const char* name, const char* value);
void sh_unsetvar(const char* name);
extern int sh_last_status;
extern pid_t sh_last_background;
extern int sh_interactive;
extern pid_t sh_pgrp;

/* Job control. */
void jobs_reap(int report);
int jobs_fg(const char* spec);
int jobs_bg(const char* spec);
void jobs_list(void);
int job_wait_foreground(pid_t pgrp, pid_t last, const char* text);
void job_add(pid_t pgrp, pid_t last, const char* text, int stopped);
int job_room(void);
/* The process group of job "%N", or 0 after saying there is no such job. */
pid_t job_group(const char* spec);
#endif
