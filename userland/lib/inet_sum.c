/* The Internet checksum of a block, as the IPv4 tools and tests compute it. */
#include <netinet/ipv4.h>

uint16_t inet_sum(const void* data, size_t length) {
    const uint8_t* p = data;
    uint32_t sum = 0;
    for (; length > 1; p += 2, length -= 2) sum += (uint32_t)(p[0] << 8 | p[1]);
    if (length) sum += (uint32_t)(p[0] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}
