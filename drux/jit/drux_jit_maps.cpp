// Runtime routines of the map instructions: the lookups that generated code
// does not do inline, and building and updating maps from the operand lists
// of the instructions.
#include "drux/gc/qrts_gc.h"
#include "drux/jit/drux_jit_common.h"
#include "drux/jit/drux_jit_runtime.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_map.h"

// ---------------------------------------------------------------------------
// Operand lists

// An operand word of an embedded list: X register n is 16n + 3, Y register
// n is 16n + 7 (drux/jit/arm/drux_asm.h, embed_vararg_rodata), anything else
// is the term itself.
static Term operand_value(UWord word, const Term* reg, const Term* stop)
{
    switch (word & 0xF) {
    case 3:
        return reg[word >> 4];
    case 7:
        return stop[word >> 4];
    default:
        return word;
    }
}

static Term* operand_home(UWord word, Term* reg, Term* stop) { return (word & 0xF) == 3 ? &reg[word >> 4] : &stop[word >> 4]; }

// The pairs of an operand list read into two arrays: on the stack for the
// lists the compiler makes, allocated beyond. The instructions list their
// keys sorted; the earlier of two equal keys (a list no compiler makes) is
// dropped, so the later pair wins.
struct MapPairs {
    static constexpr Uint INLINE = 64;
    Term inline_ks[INLINE], inline_vs[INLINE];
    Term *ks = inline_ks, *vs = inline_vs;
    Uint n = 0;

    MapPairs(const UWord* list, Uint pairs, const Term* reg, const Term* stop)
    {
        if (pairs > INLINE) {
            ks = (Term*)qrts_alloc(QRTS_ALC_T_TMP, 2 * pairs * sizeof(Term));
            vs = ks + pairs;
        }
        for (Uint i = 0; i < pairs; i++) {
            Term k = operand_value(list[2 * i], reg, stop);
            if (n > 0 && (ks[n - 1] == k || qrts_eq(ks[n - 1], k)))
                n--;
            ks[n] = k;
            vs[n++] = operand_value(list[2 * i + 1], reg, stop);
        }
    }
    ~MapPairs()
    {
        if (ks != inline_ks)
            qrts_free(QRTS_ALC_T_TMP, ks);
    }
};

// Makes need words free at the heap top, collecting with the first live X
// registers (and the map, in register live, when with_map) as roots.
static void make_room(process* p, Term* reg, Uint live, Uint need, bool with_map)
{
    (void)qrts_gc_make_heap_room(p, need, reg, (int)(live + with_map));
}

// ---------------------------------------------------------------------------
// Lookups

Term get_map_element_hash(Term map, Term key, Uint64 hash)
{
    if (is_flatmap(map)) {
        const Term* value = qrts_maps_get(key, map);
        return value ? *value : THE_NON_VALUE;
    }
    const Term* value = qrts_hashmap_get(hash, key, map);
    return value ? *value : THE_NON_VALUE;
}

int drux_jit_get_map_elements(Term map, Term* reg, Term* stop, Uint n, const UWord* list)
{
    if (!is_flatmap(map)) {
        for (Uint i = 0; i < n; i++) {
            const Term* value = qrts_hashmap_get(list[3 * i + 2], list[3 * i], map);
            if (!value)
                return 0;
            *operand_home(list[3 * i + 1], reg, stop) = *value;
        }
        return 1;
    }
    // The wanted keys come in flatmap key order: one walk over the map's
    // keys finds them all.
    Flatmap* mp = flatmap_val(map);
    const Term* ks = flatmap_get_keys(mp);
    Uint size = mp->size, i = 0;
    for (Uint k = 0; k < size && i < n; k++) {
        Term key = list[3 * i];
        if (ks[k] == key || (!(is_immed(ks[k]) && is_immed(key)) && qrts_eq(ks[k], key)))
            *operand_home(list[3 * i++ + 1], reg, stop) = mp->values[k];
    }
    return i == n;
}

// ---------------------------------------------------------------------------
// Building and updating

Term qrts_gc_new_map(process* p, Term* reg, Uint live, Uint length, const UWord* list)
{
    Uint pairs = length / 2;
    make_room(p, reg, live, 2 * pairs + 4, false);
    MapPairs m(list, pairs, reg, p->stop);
    QrtsHeapFactory factory;
    qrts_factory_proc_init(&factory, p);
    Term map = qrts_map_from_ks_and_vs(&factory, m.ks, m.vs, m.n);
    qrts_factory_close(&factory);
    return map;
}

// The map of an update, in X register live; badmap when it is no map.
static bool update_source(process* p, const Term* reg, Uint live)
{
    if (qrts_map_size(reg[live]) >= 0)
        return true;
    p->fail_reason = QRTS_FREASON_BADMAP;
    p->fvalue = reg[live];
    return false;
}

// The words an update of a flatmap of size words at most takes on the heap:
// a merge of pairs new pairs, or a copy of its values.
static Uint update_need(Term map, Uint pairs, bool exact)
{
    if (!is_flatmap(map))
        return 0;
    Uint size = flatmap_val(map)->size;
    return exact ? size + 3 : 2 * (size + pairs) + 4;
}

Term qrts_gc_update_map_assoc(process* p, Term* reg, Uint live, Uint length, const UWord* list)
{
    Uint pairs = length / 2;
    if (!update_source(p, reg, live))
        return THE_NON_VALUE;
    make_room(p, reg, live, update_need(reg[live], pairs, false), true);
    MapPairs m(list, pairs, reg, p->stop);
    return qrts_maps_put_sorted(p, reg[live], m.ks, m.vs, m.n);
}

Term qrts_gc_update_map_exact(process* p, Term* reg, Uint live, Uint length, const UWord* list)
{
    Uint pairs = length / 2;
    if (!update_source(p, reg, live))
        return THE_NON_VALUE;
    make_room(p, reg, live, update_need(reg[live], pairs, true), true);
    MapPairs m(list, pairs, reg, p->stop);
    Term result;
    if (qrts_maps_update_sorted(p, reg[live], m.ks, m.vs, m.n, &result))
        return result;
    p->fail_reason = QRTS_FREASON_BADKEY;
    p->fvalue = result;
    return THE_NON_VALUE;
}

Term drux_jit_map_collect(process* p, Term* reg, Uint live, Term map)
{
    reg[live] = map;
    qrts_garbage_collect(p, 0, reg, (int)live + 1);
    return reg[live];
}

Term drux_jit_map_put(process* p, Term key, Term value, Term map)
{
    if (!is_map(map)) {
        p->fail_reason = QRTS_FREASON_BADMAP;
        p->fvalue = map;
        return THE_NON_VALUE;
    }
    return qrts_maps_put(p, key, value, map);
}

Term drux_jit_map_update(process* p, Term key, Term value, Term map)
{
    Term result;
    if (!is_map(map)) {
        p->fail_reason = QRTS_FREASON_BADMAP;
        p->fvalue = map;
        return THE_NON_VALUE;
    }
    if (qrts_maps_update(p, key, value, map, &result))
        return result;
    p->fail_reason = QRTS_FREASON_BADKEY;
    p->fvalue = key;
    return THE_NON_VALUE;
}
