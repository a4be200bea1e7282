/* What the small TCP tools share: an address from "A.B.C.D" and a port, a connected or a
   listening stream socket, and their argument errors. */
#ifndef _TCP_TOOL_H
#define _TCP_TOOL_H
#include <_cdefs.h>
#include <netinet/in.h>

__BEGIN_DECLS
/* 1 with the address filled, 0 when the host or port is not one. */
int tcp_tool_endpoint(const char* host, const char* port, struct sockaddr_in* out);
/* A descriptor, or -1 after printing why (prefixed with the tool's name). */
int tcp_tool_connect(const char* tool, const char* host, const char* port);
int tcp_tool_listen(const char* tool, const char* port, int backlog);
/* A decimal count of at most 2^31 - 1; -1 when the text is not one. */
long tcp_tool_count(const char* text);
__END_DECLS
#endif
