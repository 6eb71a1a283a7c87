/* The C peer of the decode_packet benchmark: the same frames walked by a
   loop that reads each 4-byte big-endian length and steps over the packet,
   compiled by the C compiler at -O2. Returns the number of whole frames. */
#include <stddef.h>

long bench_packet4_c(const unsigned char* p, size_t len)
{
    long frames = 0;
    size_t i = 0;
    while (len - i >= 4) {
        size_t n = (size_t)p[i] << 24 | (size_t)p[i + 1] << 16 | (size_t)p[i + 2] << 8 | p[i + 3];
        if (len - i - 4 < n)
            break;
        i += 4 + n;
        frames++;
    }
    return frames;
}
