// Map building and listing in yielding form: hand-written state machines
// whose whole state is one record, so that a run can stop at any unit of
// work and resume on another scheduler.
#include "drux/term/qrts_map_yield.h"

#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_map_internal.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_ysort.h"
#include "sys/posix/qrts_exit.h"

// Every run makes progress: a run that starts without budget gets one unit.
QRTS_FORCE_INLINE static void ensure_progress(Sint* budget)
{
    if (*budget < 1)
        *budget = 1;
}

// Takes one unit; false (nothing taken) when the budget is spent.
QRTS_FORCE_INLINE static bool take_unit(Sint* budget)
{
    if (*budget < 1)
        return false;
    --*budget;
    return true;
}

static Term fail_badarg(process* p)
{
    p->fail_reason = QRTS_FREASON_BADARG;
    return THE_NON_VALUE;
}

// The key and the value of a list element: a {Key, Value} pair, or with a
// fill value the element itself and the fill.
QRTS_FORCE_INLINE static void element_pair(Term element, Term fill, Term* key, Term* value)
{
    if (fill != THE_NON_VALUE) {
        *key = element;
        *value = fill;
        return;
    }
    const Term* t = tuple_val(element);
    *key = t[1];
    *value = t[2];
}

// The map of up to MAP_SMALL_MAP_LIMIT pairs, the later of equal keys
// winning, in exactly the words it takes on the process's heap.
static Term small_map_of_pairs(process* p, Term* ks, Term* vs, Uint n)
{
    n = map_usort_pairs(ks, vs, n);
    QrtsHeapFactory factory;
    qrts_factory_proc_init(&factory, p);
    Term map = qrts_map_from_ks_and_vs(&factory, ks, vs, n);
    qrts_factory_close(&factory);
    QRTS_ASSERT(map != THE_NON_VALUE);
    return map;
}

// ---------------------------------------------------------------------------
// Building

enum MapBuildStep : Uint {
    BUILD_COUNT,   // check and count the list
    BUILD_LEAVES,  // write the leaves and their sort entries
    BUILD_SORT,    // sort the entries into trie order
    BUILD_TRIE,    // drop equal keys, write collision nodes and the trie
};

struct MapBuildState {
    QrtsYieldAllocFn alloc;
    QrtsYieldFreeFn free;
    void* alloc_ctx;
    process* p;
    Term list;
    Term fill;  // THE_NON_VALUE for a list of pairs
    MapBuildStep step;
    Term cell;  // the next cell of the walk of the current step
    Uint n;     // elements counted
    Uint k;     // leaves written
    Term* leaves;
    HashmapSortEntry* entries;  // n of them, memory of the allocator's type
    void* sort_state;           // the entry sort's, while it waits
    HashmapBuild build;
};

// Frees what the record owns and the record.
static void build_state_free(MapBuildState* s)
{
    if (s->sort_state)
        qrts_qsort_vyl_gen_destroy(s->sort_state);
    if (s->step == BUILD_TRIE)
        hashmap_build_destroy(&s->build);
    if (s->entries)
        s->free(s->entries, s->alloc_ctx);
    s->free(s, s->alloc_ctx);
}

static Term* build_heap_take(process* p, Uint words) { return qrts_halloc(p, words, 0); }

// A hashmap of 32 or fewer keys (equal keys merged) as the flatmap it must be.
static Term hashmap_as_small_map(process* p, Term map)
{
    Term ks[MAP_SMALL_MAP_LIMIT], vs[MAP_SMALL_MAP_LIMIT];
    QrtsHashmapCursor c;
    qrts_hashmap_cursor_init(&c, map);
    Uint n = 0;
    while (const Term* leaf = qrts_hashmap_cursor_next(&c)) {
        ks[n] = leaf[0];
        vs[n] = leaf[1];
        n++;
    }
    return small_map_of_pairs(p, ks, vs, n);
}

// Runs the steps from the record's; yields by leaving *state at the record.
static Term build_run(Sint* budget, void** state, MapBuildState* s)
{
    process* p = s->p;
    *state = s;
    ensure_progress(budget);
    switch (s->step) {
    case BUILD_COUNT:
        for (; is_list(s->cell); s->cell = CDR(list_val(s->cell)), s->n++) {
            if (!take_unit(budget))
                return THE_NON_VALUE;
            Term element = CAR(list_val(s->cell));
            if (s->fill == THE_NON_VALUE && !(is_tuple(element) && arityval(*tuple_val(element)) == 2))
                break;
        }
        if (s->cell != NIL) {
            build_state_free(s);
            *state = nullptr;
            return fail_badarg(p);
        }
        s->leaves = qrts_halloc(p, 2 * s->n, 0);
        s->entries = (HashmapSortEntry*)s->alloc(s->n * sizeof(HashmapSortEntry), s->alloc_ctx);
        s->cell = s->list;
        s->step = BUILD_LEAVES;
        [[fallthrough]];
    case BUILD_LEAVES:
        for (; s->k < s->n; s->k++, s->cell = CDR(list_val(s->cell))) {
            if (!take_unit(budget))
                return THE_NON_VALUE;
            Term* leaf = s->leaves + 2 * s->k;
            element_pair(CAR(list_val(s->cell)), s->fill, &leaf[0], &leaf[1]);
            HashmapSortEntry& e = s->entries[s->k];
            e.hx = hashmap_hx(qrts_map_hash(leaf[0]));
            e.skip = 1;
            e.index = s->k;
            e.value = make_list(leaf);
        }
        s->step = BUILD_SORT;
        qrts_qsort_vyl_gen_yielding(budget, &s->sort_state, nullptr, s->alloc, s->free, s->alloc_ctx, 0, nullptr,
                                    s->entries, s->n, sizeof(HashmapSortEntry), hashmap_entry_cmp);
        if (s->sort_state)
            return THE_NON_VALUE;
        goto sorted;
    case BUILD_SORT:
        qrts_qsort_vyl_gen_continue(budget, &s->sort_state, nullptr);
        if (s->sort_state)
            return THE_NON_VALUE;
    sorted:
        hashmap_build_init(&s->build, s->entries, s->n, 0, QRTS_ALC_T_MAP_BIF_TRAP_STATE);
        s->step = BUILD_TRIE;
        [[fallthrough]];
    case BUILD_TRIE: {
        Term map = THE_NON_VALUE;
        for (;;) {
            HashmapBuildResult r = hashmap_build_run(&s->build, budget, &map);
            if (r == HASHMAP_BUILD_YIELD)
                return THE_NON_VALUE;
            if (r == HASHMAP_BUILD_DONE)
                break;
            QRTS_ASSERT(r == HASHMAP_BUILD_NEED_WORDS);
            s->build.hp = build_heap_take(p, s->build.words);
        }
        build_state_free(s);
        *state = nullptr;
        if (hashmap_size(map) <= MAP_SMALL_MAP_LIMIT)
            return hashmap_as_small_map(p, map);
        return map;
    }
    }
    QRTS_INTERNAL_ERROR("map build in an unknown step");
}

// Starts a build of list (pairs, or keys with a fill value).
static Term build_start(Sint* budget, void** state, QrtsYieldAllocFn alloc, QrtsYieldFreeFn free, void* alloc_ctx,
                        process* p, Term list, Term fill)
{
    *state = nullptr;
    if (!is_list(list) && list != NIL)
        return fail_badarg(p);
    // A short list: checked, counted and built at once.
    Term ks[MAP_SMALL_MAP_LIMIT], vs[MAP_SMALL_MAP_LIMIT];
    Uint n = 0;
    Term cell = list;
    for (; is_list(cell) && n < MAP_SMALL_MAP_LIMIT; cell = CDR(list_val(cell)), n++) {
        Term element = CAR(list_val(cell));
        if (fill == THE_NON_VALUE && !(is_tuple(element) && arityval(*tuple_val(element)) == 2))
            return fail_badarg(p);
        element_pair(element, fill, &ks[n], &vs[n]);
    }
    if (cell == NIL) {
        *budget -= (Sint)n;
        return small_map_of_pairs(p, ks, vs, n);
    }
    if (!is_list(cell))
        return fail_badarg(p);

    MapBuildState* s = (MapBuildState*)alloc(sizeof(MapBuildState), alloc_ctx);
    *s = MapBuildState{};
    s->alloc = alloc;
    s->free = free;
    s->alloc_ctx = alloc_ctx;
    s->p = p;
    s->list = list;
    s->fill = fill;
    s->step = BUILD_COUNT;
    s->cell = cell;
    s->n = n;
    *budget -= (Sint)n;
    return build_run(budget, state, s);
}

Term maps_from_list_1_vyl_gen_yielding(Sint* budget, void** state, void*, QrtsYieldAllocFn alloc,
                                       QrtsYieldFreeFn free, void* alloc_ctx, size_t, void*, process* p, Term* args)
{
    return build_start(budget, state, alloc, free, alloc_ctx, p, args[0], THE_NON_VALUE);
}

Term maps_from_keys_2_vyl_gen_yielding(Sint* budget, void** state, void*, QrtsYieldAllocFn alloc,
                                       QrtsYieldFreeFn free, void* alloc_ctx, size_t, void*, process* p, Term* args)
{
    return build_start(budget, state, alloc, free, alloc_ctx, p, args[0], args[1]);
}

Term qrts_map_build_vyl_gen_continue(Sint* budget, void** state, void*)
{
    if (!*state)
        QRTS_INTERNAL_ERROR("a finished map build resumed");
    return build_run(budget, state, (MapBuildState*)*state);
}

void qrts_map_build_vyl_gen_destroy(void* state) { build_state_free((MapBuildState*)state); }

// ---------------------------------------------------------------------------
// Listing keys or values

struct MapListState {
    QrtsYieldAllocFn alloc;
    QrtsYieldFreeFn free;
    void* alloc_ctx;
    Uint which;  // 0 keys, 1 values
    Term* hp;    // the next free cell of the list's words
    Term list;   // the list so far
    QrtsHashmapCursor cursor;
};

static Term list_run(Sint* budget, void** state, MapListState* s)
{
    *state = s;
    ensure_progress(budget);
    for (;;) {
        if (!take_unit(budget))
            return THE_NON_VALUE;
        const Term* leaf = qrts_hashmap_cursor_next(&s->cursor);
        if (!leaf)
            break;
        s->hp[0] = leaf[s->which];
        s->hp[1] = s->list;
        s->list = make_list(s->hp);
        s->hp += 2;
    }
    Term list = s->list;
    s->free(s, s->alloc_ctx);
    *state = nullptr;
    return list;
}

static Term list_start(Sint* budget, void** state, QrtsYieldAllocFn alloc, QrtsYieldFreeFn free, void* alloc_ctx,
                       process* p, Term map, Uint which)
{
    *state = nullptr;
    Sint size = qrts_map_size(map);
    if (size < 0) {
        p->fail_reason = QRTS_FREASON_BADMAP;
        p->fvalue = map;
        return THE_NON_VALUE;
    }
    Term* hp = qrts_halloc(p, 2 * (Uint)size, 0);
    if (is_flatmap(map)) {
        Flatmap* mp = flatmap_val(map);
        const Term* from = which ? flatmap_get_values(mp) : flatmap_get_keys(mp);
        Term list = NIL;
        for (Sint i = size - 1; i >= 0; i--, hp += 2) {
            hp[0] = from[i];
            hp[1] = list;
            list = make_list(hp);
        }
        return list;
    }
    MapListState* s = (MapListState*)alloc(sizeof(MapListState), alloc_ctx);
    s->alloc = alloc;
    s->free = free;
    s->alloc_ctx = alloc_ctx;
    s->which = which;
    s->hp = hp;
    s->list = NIL;
    qrts_hashmap_cursor_init(&s->cursor, map);
    return list_run(budget, state, s);
}

Term maps_keys_1_vyl_gen_yielding(Sint* budget, void** state, void*, QrtsYieldAllocFn alloc, QrtsYieldFreeFn free,
                                  void* alloc_ctx, size_t, void*, process* p, Term* args)
{
    return list_start(budget, state, alloc, free, alloc_ctx, p, args[0], 0);
}

Term maps_values_1_vyl_gen_yielding(Sint* budget, void** state, void*, QrtsYieldAllocFn alloc,
                                    QrtsYieldFreeFn free, void* alloc_ctx, size_t, void*, process* p, Term* args)
{
    return list_start(budget, state, alloc, free, alloc_ctx, p, args[0], 1);
}

Term qrts_map_list_vyl_gen_continue(Sint* budget, void** state, void*)
{
    if (!*state)
        QRTS_INTERNAL_ERROR("a finished map listing resumed");
    return list_run(budget, state, (MapListState*)*state);
}

void qrts_map_list_vyl_gen_destroy(void* state)
{
    MapListState* s = (MapListState*)state;
    s->free(s, s->alloc_ctx);
}
