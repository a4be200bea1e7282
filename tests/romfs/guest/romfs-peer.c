/* The romfs peer's guest half. */
#define FS_NAME "romfs"
#include "image_walk.h"
