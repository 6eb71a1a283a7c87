// Heap sizes and the max_heap_size setting.
#include "drux/gc/qrts_heap_sizes.h"

#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_map.h"
#include "sys/posix/qrts_exit.h"

#define HEAP_SIZES_SLOTS 154
// The table ends at the first value above this many words (2^53 bytes).
#define HEAP_SIZES_LIMIT ((Uint)1 << 50)

Uint H_MAX_SIZE QRTS_LOW_WRITE;
Uint H_MAX_FLAGS QRTS_LOW_WRITE;

Uint heap_sizes[HEAP_SIZES_SLOTS];
Uint32 num_heap_sizes;

void qrts_init_heap_sizes(void)
{
    heap_sizes[0] = 12;
    heap_sizes[1] = 38;
    int i = 2;
    for (; i < 23; i++)
        heap_sizes[i] = heap_sizes[i - 1] + heap_sizes[i - 2] + 1;
    for (; i < HEAP_SIZES_SLOTS; i++) {
        heap_sizes[i] = heap_sizes[i - 1] + heap_sizes[i - 1] / 5;
        if (heap_sizes[i] > HEAP_SIZES_LIMIT)
            break;
    }
    // The value above the limit and the one before it are not used.
    num_heap_sizes = (Uint32)(i - 1);
}

Uint qrts_next_heap_size(Uint size, Uint offset)
{
    if (size < heap_sizes[0])
        return heap_sizes[0];
    // The entry i with heap_sizes[i] <= size < heap_sizes[i + 1].
    Uint32 low = 0, high = num_heap_sizes;
    while (high - low > 1) {
        Uint32 mid = (low + high) / 2;
        if (heap_sizes[mid] <= size)
            low = mid;
        else
            high = mid;
    }
    Uint ix = (heap_sizes[low] == size ? low : low + 1) + offset;
    if (ix >= num_heap_sizes)
        qrts_exit(QRTS_EXIT_ERROR, "no next heap size found: %lu, offset %lu\n", (unsigned long)size,
                  (unsigned long)offset);
    return heap_sizes[ix];
}

// A map's value for key: true or false sets or clears flag; absent leaves
// it. 0 for any other value.
static int bool_flag(Term map, Term key, Uint flag, Uint* flags)
{
    const Term* v = qrts_maps_get(key, map);
    if (!v)
        return 1;
    if (*v == am_true)
        *flags |= flag;
    else if (*v == am_false)
        *flags &= ~flag;
    else
        return 0;
    return 1;
}

int qrts_max_heap_size(Term arg, Uint* size, Uint* flags)
{
    Uint f = H_MAX_FLAGS;
    Sint sz;
    if (is_small(arg)) {
        sz = signed_val(arg);
    } else if (is_map(arg)) {
        const Term* v = qrts_maps_get(am_size, arg);
        if (!v || !is_small(*v))
            return 0;
        sz = signed_val(*v);
        Uint keys = (Uint)qrts_map_size(arg);
        Uint known = 1;
        const struct {
            Term key;
            Uint flag;
        } bools[] = {{am_kill, QRTS_H_MAX_FLAG_KILL},
                     {am_error_logger, QRTS_H_MAX_FLAG_ERROR_LOGGER},
                     {am_include_shared_binaries, QRTS_H_MAX_FLAG_INCLUDE_OHEAP_BINS}};
        for (const auto& b : bools) {
            if (!bool_flag(arg, b.key, b.flag, &f))
                return 0;
            known += qrts_maps_get(b.key, arg) ? 1 : 0;
        }
        if (known != keys)
            return 0;
    } else {
        return 0;
    }
    if (sz < 0)
        return 0;
    *size = (Uint)sz;
    *flags = f;
    return 1;
}
