/* The cramfs peer's guest half. */
#define FS_NAME "cramfs"
#include "image_walk.h"
