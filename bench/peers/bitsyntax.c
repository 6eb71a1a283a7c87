/* The C peers of the bit-syntax benchmark, compiled by the C compiler at
   -O2: the loops of the generated code over big-endian 16-bit fields. */
#include <stdlib.h>

/* The sum of the n / 2 big-endian 16-bit fields of data. */
long bench_bits_sum_c(const unsigned char* data, unsigned long n)
{
    long sum = 0;
    for (unsigned long i = 0; i + 2 <= n; i += 2)
        sum += (long)(data[i] << 8 | data[i + 1]);
    return sum;
}

/* A buffer of fields big-endian 16-bit fields, the k-th (from 0) holding
   fields - 1 - k modulo 2^16, appended one by one to a buffer that doubles
   when full; its length in *n. The caller frees it. */
unsigned char* bench_bits_build_c(long fields, unsigned long* n)
{
    unsigned long size = 0, room = 256;
    unsigned char* out = malloc(room);
    if (!out)
        abort();
    for (long k = fields; k > 0;) {
        k--;
        if (size + 2 > room) {
            room *= 2;
            out = realloc(out, room);
            if (!out)
                abort();
        }
        out[size] = (unsigned char)(k >> 8);
        out[size + 1] = (unsigned char)k;
        size += 2;
    }
    *n = size;
    return out;
}
