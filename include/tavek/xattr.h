// Extended attributes: the limits the calls enforce and the set flags, whose meaning belongs
// to each file system's attribute operations.
#pragma once

enum : unsigned {
    XATTR_NAME_MAX = 255,
    XATTR_SIZE_MAX = 65536,
    XATTR_LIST_MAX = 65536,
};

enum : int { XATTR_CREATE = 1, XATTR_REPLACE = 2 };
