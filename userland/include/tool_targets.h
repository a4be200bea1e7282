/* The argument rule cp and mv share: "source target", or "sources... directory". */
#ifndef _TOOL_TARGETS_H
#define _TOOL_TARGETS_H
#include <_cdefs.h>

__BEGIN_DECLS
/* Calls op for each source with its destination path; prints the usage or a target that is
   no directory for several sources. The exit status: 0, 1 when an op failed, 2 on usage. */
int for_each_target(int argc, char** argv, const char* tool,
                    int (*op)(const char* from, const char* to));
__END_DECLS
#endif
