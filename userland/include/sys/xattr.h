/*
 * Declares the calls that set, read, list and remove extended attributes. Each comes in three
 * forms: by path, by path without following a final symbolic link (the l names), and by open
 * descriptor (the f names).
 */
#ifndef _SYS_XATTR_H
#define _SYS_XATTR_H
#include <_cdefs.h>
#include <sys/types.h>

/* Fails when the attribute already exists; XATTR_REPLACE fails when it does not. */
#define XATTR_CREATE 1
#define XATTR_REPLACE 2

__BEGIN_DECLS
int setxattr(const char* path, const char* name, const void* value, size_t size, int flags);
int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags);
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
ssize_t getxattr(const char* path, const char* name, void* value, size_t size);
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size);
ssize_t listxattr(const char* path, char* list, size_t size);
ssize_t llistxattr(const char* path, char* list, size_t size);
ssize_t flistxattr(int fd, char* list, size_t size);
int removexattr(const char* path, const char* name);
int lremovexattr(const char* path, const char* name);
int fremovexattr(int fd, const char* name);
__END_DECLS

#endif
