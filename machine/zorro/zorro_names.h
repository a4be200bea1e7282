// The built-in table that names Zorro boards by manufacturer and product.
#pragma once
#include <tavek/types.h>

struct zorro_product_name {
    u16 code;  // product << 8 | sub-code
    u16 seen;  // boards of this kind named so far
    const char* name;
};

struct zorro_manufacturer_name {
    u16 id;
    u16 product_count;
    const char* name;
    zorro_product_name* products;
};

constexpr int zorro_manufacturer_count = 111;
extern const zorro_manufacturer_name zorro_manufacturers[zorro_manufacturer_count];
