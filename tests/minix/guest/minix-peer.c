/* The minix peer's guest half. */
#define FS_NAME "minix"
#include "image_walk.h"
