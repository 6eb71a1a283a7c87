// Instance information: texts and terms, sizes, and the unused check.
#include "drux/meminfo/qrts_alloc_info.h"

#include <cstring>

#include "base/qrts_print_target.h"
#include "drux/mem/qrts_alloc_internal.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

// The framework's atoms. ORDER MATTERS for nothing but readability.
#define QRTS_ALCU_ATOM_LIST(X)                                                                                  \
    X(versions) X(options) X(e) X(t) X(ramv) X(atags) X(sbct) X(asbcst) X(rsbcst) X(rsbcmt) X(rmbcmt) X(mmbcs) \
    X(msbclt) X(mmsbc) X(mmmbc) X(lmbcs) X(smbcs) X(mbcgs) X(acul) X(acful) X(acnl) X(acfml) X(cp) X(mmc)       \
    X(ycs) X(sac) X(fix_types) X(mbcs) X(mbcs_pool) X(fetch) X(fail_pooled) X(fail_shared) X(fail_pend_dealloc) \
    X(fail) X(skip_size) X(skip_busy) X(skip_not_pooled) X(skip_homecoming) X(skip_race) X(entrance_removed)   \
    X(sbcs) X(sys_alloc_carriers_size) X(mseg_alloc_carriers_size) X(carriers_size) X(sys_alloc_carriers)      \
    X(mseg_alloc_carriers) X(carriers) X(blocks) X(count) X(size) X(calls) X(sys_alloc) X(sys_free)            \
    X(sys_realloc) X(mseg_alloc) X(mseg_dealloc) X(mseg_realloc)

namespace {

// Process-wide cache of the atoms the output is built from. The list macro makes one field per
// name, so a name used as am.name below has to stand in QRTS_ALCU_ATOM_LIST first.
// make_framework_atoms fills the whole struct in one go.
struct AlcuAtoms {
#define QRTS_ALCU_X(name) Term name;
    QRTS_ALCU_ATOM_LIST(QRTS_ALCU_X)
#undef QRTS_ALCU_X
    Term at;                                // '@'
    // The three arrays are filled from index 1, so slot 0 of each stays zero and must not be used
    // as a term.
    Term letter[QRTS_ALC_A_COUNT];          // by pool index
    Term alloc_name[QRTS_ALC_A_COUNT];      // by allocator number
    Term type_name[QRTS_ALC_N_COUNT];       // by memory-type number
};

// Written under atom_mutex. Code that reads it for a term goes through qrts_alcu_init_atoms first,
// which also makes the values visible to the calling thread.
AlcuAtoms am;

// Where an instance keeps its atoms (QrtsAllctr::info_atoms).
enum { INFO_ATOM_ALLOC, INFO_ATOM_REALLOC, INFO_ATOM_FREE, INFO_ATOM_OPTIONS };
// Set under the atom mutex; read after it by the thread that set it or took it.
int atoms_made;
// Guards atoms_made, am and the info_atoms of the instances. qrts_alcu_info_init has to run before
// the first qrts_alcu_init_atoms, which locks it without a check.
qthr_mutex atom_mutex;

// The letter of each pool index: it names the pool in the information output.
const char qrts_alcu_letters[QRTS_ALC_A_COUNT + 1] = "?YTSDLHEFIBRZ";

// The pool's counters in the information output, in order: each is a field
// of the pool statistics and the atom of its key.
#define POOL_STAT_LIST(X)                                                                                      \
    X(entrance_removed) X(skip_race) X(skip_homecoming) X(skip_not_pooled) X(skip_busy) X(skip_size) X(fetch) \
        X(fail) X(fail_pend_dealloc) X(fail_shared) X(fail_pooled)

Term atom_of(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// Runs once, called by qrts_alcu_init_atoms with atom_mutex held.
void make_framework_atoms(void)
{
// The field name is also the atom's text: the field mmc gets the atom mmc. '@' cannot be a field
// name, so it is made by hand below.
#define QRTS_ALCU_X(name) am.name = atom_of(#name);
    QRTS_ALCU_ATOM_LIST(QRTS_ALCU_X)
#undef QRTS_ALCU_X
    am.at = atom_of("@");
    for (int i = 1; i < QRTS_ALC_A_COUNT; i++) {
        // atom_of measures its text with strlen, so the single letter needs a terminating zero
        // after it.
        char letter[2] = {qrts_alcu_letters[i], 0};
        am.letter[i] = atom_of(letter);
        am.alloc_name[i] = atom_of(qrts_alc_a2ad[i]);
    }
    for (int n = 1; n < QRTS_ALC_N_COUNT; n++)
        am.type_name[n] = atom_of(qrts_alc_n2td[n]);
}

Term prefixed_atom(const char* prefix, const char* suffix)
{
    // Large enough because qrts_alcu_init_atoms refuses a prefix above 248 characters: 248 + 7 for
    // "realloc" + the final zero is exactly 256. A longer suffix needs that limit lowered.
    char text[256];
    snprintf(text, sizeof(text), "%s%s", prefix, suffix);
    return atom_of(text);
}

// ---------------------------------------------------------------------------
// Builders

struct Out {
    // Null leaves out all text. It is independent of hpp and szp, so the functions below test to
    // and term() separately and one call can both print and build.
    void* to;
    void* arg;
    Uint** hpp;
    Uint* szp;
    // True in the sizing pass as well as in the building pass. Both must take the same path
    // through the code, or the counted words would not match the built ones.
    bool term() const { return hpp || szp; }
};

// Numbers go through the builder too, so that whatever words a value needs are counted in the
// sizing pass.
Term uint_(const Out& o, UWord v) { return qrts_bld_uword(o.hpp, o.szp, v); }
Term cons(const Out& o, Term h, Term t) { return qrts_bld_cons(o.hpp, o.szp, h, t); }
Term pair(const Out& o, Term k, Term v) { return qrts_bld_tuple(o.hpp, o.szp, 2, k, v); }
// Despite the name the result is a 4-tuple, {k, a, b, c}. carriers_info uses it for the current
// value, the maximum since reset and the maximum ever, in that order.
Term triple3(const Out& o, Term k, UWord a, UWord b, UWord c)
{
    return qrts_bld_tuple(o.hpp, o.szp, 4, k, uint_(o, a), uint_(o, b), uint_(o, c));
}
// A counter as {Key, Count div 10^9, Count rem 10^9}.
Term counter(const Out& o, Term k, UWord v)
{
    // For example 12345678901 goes out as {k, 12, 345678901}.
    return qrts_bld_tuple(o.hpp, o.szp, 3, k, uint_(o, v / 1000000000), uint_(o, v % 1000000000));
}
Term boolean(bool b) { return b ? am_true : am_false; }

// ---------------------------------------------------------------------------
// Statistics helpers

void lock(QrtsAllctr* a)
{
    // The mutex of an instance that is not thread-safe is left alone, so the caller must make sure
    // that no other thread changes the instance meanwhile.
    if (a->thread_safe)
        qthr_mutex_lock(&a->mutex);
}

void unlock(QrtsAllctr* a)
{
    if (a->thread_safe)
        qthr_mutex_unlock(&a->mutex);
}

// Raises every maximum ever to the maximum since reset.
void raise_max_ever(QrtsCarriersStats* cs)
{
    for (QrtsAlcuBlockStats& b : cs->blocks)
        qrts_alcu_raise_max(&b.max_ever, &b.max);
    qrts_alcu_raise_max(&cs->max_ever, &cs->max);
}

// A new period: every maximum since reset is the current value.
void reset_max(QrtsCarriersStats* cs)
{
    for (QrtsAlcuBlockStats& b : cs->blocks)
        b.max = b.curr;
    // The current carrier totals are computed by qrts_alcu_crr_totals, while the blocks above have
    // a curr field to copy.
    cs->max = qrts_alcu_crr_totals(cs);
}

// A pair of pool statistics read consistently: re-read, with full barriers
// around the loads, until two reads agree (at most 4 attempts).
void read_pool_pair(qthr_atomic* no, qthr_atomic* sz, UWord* n, UWord* s)
{
    UWord pn = 0, ps = 0;
    // Without agreement after the fourth read the caller keeps the last pair, which may then mix
    // two states. With reads (5, 400), (6, 400), (6, 480), (6, 480) the fourth matches the third
    // and ends the loop.
    for (int i = 0; i < 4; i++) {
        // Full barriers: the two loads are not reordered with the stores of
        // the other threads that change both together.
        UWord cn = (UWord)qthr_atomic_read_mb(no);
        UWord cs = (UWord)qthr_atomic_read_mb(sz);
        *n = cn;
        *s = cs;
        // i > 0 keeps the initial zeros from passing as an earlier read: an empty pool, (0, 0), is
        // still read twice.
        if (i > 0 && cn == pn && cs == ps)
            return;
        pn = cn;
        ps = cs;
    }
}

// A snapshot of the pool statistics. Each count and size pair is read together, but the pairs are
// read one after another, so the block sizes need not fit the carrier size exactly while other
// threads work on the pool.
struct PoolStats {
    UWord no[QRTS_ALCU_NO_ALLOCATORS];
    UWord size[QRTS_ALCU_NO_ALLOCATORS];
    UWord carriers;
    UWord carriers_size;
};

void read_pool(QrtsAllctr* a, PoolStats* ps)
{
    // Index i stands for allocator number i + 1, as in the block statistics of the carriers.
    for (int i = 0; i < QRTS_ALCU_NO_ALLOCATORS; i++)
        read_pool_pair(&a->cpool.stat.no_blocks[i], &a->cpool.stat.blocks_size[i], &ps->no[i], &ps->size[i]);
    read_pool_pair(&a->cpool.stat.no_carriers, &a->cpool.stat.carriers_size, &ps->carriers, &ps->carriers_size);
}

// ---------------------------------------------------------------------------
// Parts of the output

// The fixed-size types' entry; *shown is cleared when the instance has none
// to show (the sizing pass builds nothing, so the result cannot tell).
Term fix_types(QrtsAllctr* a, int internal, const Out& o, bool* shown)
{
    // Decides which member of the union u is read below. The two members are laid out for
    // different kinds of instance, so reading the other one would give meaningless counts.
    const int pool = qrts_alcu_cpool_enabled(a);
    *shown = a->fix && (!pool || internal);
    if (!*shown)
        return NIL;
    Term list = NIL;
    // Cons puts each entry in front, so going from the last type down leaves type 0 at the head.
    for (int k = QRTS_ALC_NO_FIXED_SIZES - 1; k >= 0; k--) {
        const QrtsAlcFixList* f = &a->fix[k];
        // The lists count blocks and the output gives bytes: 10 allocated blocks of a type of 48
        // bytes are shown as 480.
        UWord alloced = f->type_size * (pool ? f->u.cpool.allocated : (UWord)f->u.nocpool.allocated);
        UWord used = f->type_size * (pool ? f->u.cpool.used : (UWord)f->u.nocpool.used);
        if (o.term())
            list = cons(o, qrts_bld_tuple(o.hpp, o.szp, 3, am.type_name[QRTS_ALC_FIX_TYPE_FIRST + k],
                                          uint_(o, alloced), uint_(o, used)),
                        list);
    }
    // The text needs its own loop because it runs upwards, while the list above is built
    // downwards.
    if (o.to) {
        for (int k = 0; k < QRTS_ALC_NO_FIXED_SIZES; k++) {
            const QrtsAlcFixList* f = &a->fix[k];
            UWord alloced = f->type_size * (pool ? f->u.cpool.allocated : (UWord)f->u.nocpool.allocated);
            UWord used = f->type_size * (pool ? f->u.cpool.used : (UWord)f->u.nocpool.used);
            qrts_print(o.to, o.arg, pool ? "fix type internal: %s %bpu %bpu\n" : "fix type: %s %bpu %bpu\n",
                       qrts_alc_n2td[QRTS_ALC_FIX_TYPE_FIRST + k], alloced, used);
        }
    }
    if (!o.term())
        return NIL;
    // A pool-enabled instance gives a 3-tuple with a word of all ones in the middle, the others a
    // pair. A reader of the term can tell the two by their size.
    if (pool)
        return qrts_bld_tuple(o.hpp, o.szp, 3, am.fix_types, uint_(o, ~(UWord)0), list);
    return pair(o, am.fix_types, list);
}

// The carriers of one kind (mbcs or sbcs); sizes_only leaves the counts out.
Term carriers_info(const QrtsCarriersStats* cs, const char* prefix, bool sizes_only, const Out& o)
{
    // Computed once, so that the text and the term show the same current totals.
    const QrtsAlcuCountSize t = qrts_alcu_crr_totals(cs);
    if (o.to) {
        for (int i = 0; i < QRTS_ALCU_NO_ALLOCATORS; i++) {
            const QrtsAlcuBlockStats* b = &cs->blocks[i];
            // Allocator numbers start at 1 and the statistics at 0, hence i + 1 here and in the
            // atom lookup below.
            const char* name = qrts_alc_a2ad[i + 1];
            if (!sizes_only)
                qrts_print(o.to, o.arg, "%sblocks[%s] count: %bpu %bpu %bpu\n", prefix, name, b->curr.no, b->max.no,
                           b->max_ever.no);
            qrts_print(o.to, o.arg, "%sblocks[%s] size: %bpu %bpu %bpu\n", prefix, name, b->curr.size, b->max.size,
                       b->max_ever.size);
        }
        if (!sizes_only)
            qrts_print(o.to, o.arg, "%scarriers: %bpu %bpu %bpu\n%smseg carriers: %bpu\n%ssys_alloc carriers: %bpu\n",
                       prefix, t.no, cs->max.no, cs->max_ever.no, prefix, cs->mseg.no, prefix, cs->sys_alloc.no);
        qrts_print(o.to, o.arg, "%scarriers size: %bpu %bpu %bpu\n", prefix, t.size, cs->max.size, cs->max_ever.size);
        if (!sizes_only)
            qrts_print(o.to, o.arg, "%smseg carriers size: %bpu\n%ssys_alloc carriers size: %bpu\n", prefix,
                       cs->mseg.size, prefix, cs->sys_alloc.size);
    }
    if (!o.term())
        return NIL;
    Term blocks = NIL;
    // Runs upwards while cons prepends, so the term lists the highest allocator number first, the
    // reverse of the text lines.
    for (int i = 0; i < QRTS_ALCU_NO_ALLOCATORS; i++) {
        const QrtsAlcuBlockStats* b = &cs->blocks[i];
        Term stats = triple3(o, am.size, b->curr.size, b->max.size, b->max_ever.size);
        if (sizes_only) {
            // An allocator is left out only when all three sizes are 0. One that had blocks
            // earlier but has none now still shows its maxima.
            if (!b->curr.size && !b->max.size && !b->max_ever.size)
                continue;
            stats = cons(o, stats, NIL);
        } else {
            // Relies on report having called raise_max_ever before. With a current count of 0 and
            // a peak of 3 in this period, the maximum ever is then at least 3 and the entry stays.
            if (!b->max_ever.no)
                continue;
            stats = cons(o, triple3(o, am.count, b->curr.no, b->max.no, b->max_ever.no), cons(o, stats, NIL));
        }
        // A full entry takes 19 words: two 4-tuples of 5, three list cells of 2 and this pair of
        // 3. ENTRY_SLACK_WORDS in qrts_alloc_info_entries.cpp counts on that number, so a change
        // of shape here has to be carried over there.
        blocks = cons(o, pair(o, am.alloc_name[i + 1], stats), blocks);
    }
    Term res = cons(o, triple3(o, am.carriers_size, t.size, cs->max.size, cs->max_ever.size), NIL);
    if (sizes_only)
        return cons(o, pair(o, am.blocks, blocks), res);
    // Built from the end. The finished list reads blocks, carriers, mseg_alloc_carriers,
    // sys_alloc_carriers, carriers_size, mseg_alloc_carriers_size, sys_alloc_carriers_size.
    res = cons(o, pair(o, am.sys_alloc_carriers_size, uint_(o, cs->sys_alloc.size)), NIL);
    res = cons(o, pair(o, am.mseg_alloc_carriers_size, uint_(o, cs->mseg.size)), res);
    res = cons(o, triple3(o, am.carriers_size, t.size, cs->max.size, cs->max_ever.size), res);
    res = cons(o, pair(o, am.sys_alloc_carriers, uint_(o, cs->sys_alloc.no)), res);
    res = cons(o, pair(o, am.mseg_alloc_carriers, uint_(o, cs->mseg.no)), res);
    res = cons(o, triple3(o, am.carriers, t.no, cs->max.no, cs->max_ever.no), res);
    return cons(o, pair(o, am.blocks, blocks), res);
}

Term pool_info(QrtsAllctr* a, bool sizes_only, const Out& o)
{
    PoolStats ps;
    // Taken once for text and term together. A second read could give other numbers, as other
    // threads change the pool without this instance's mutex.
    read_pool(a, &ps);
    const char* prefix = "mbcs_pool ";
    if (o.to) {
        for (int i = 0; i < QRTS_ALCU_NO_ALLOCATORS; i++) {
            if (!sizes_only)
                qrts_print(o.to, o.arg, "%sblocks[%s] count: %bpu\n", prefix, qrts_alc_a2ad[i + 1], ps.no[i]);
            qrts_print(o.to, o.arg, "%sblocks[%s] size: %bpu\n", prefix, qrts_alc_a2ad[i + 1], ps.size[i]);
        }
        if (!sizes_only)
            qrts_print(o.to, o.arg, "%scarriers: %bpu\n", prefix, ps.carriers);
        qrts_print(o.to, o.arg, "%scarriers size: %bpu\n", prefix, ps.carriers_size);
    }
    if (!o.term())
        return NIL;
    Term blocks = NIL;
    for (int i = 0; i < QRTS_ALCU_NO_ALLOCATORS; i++) {
        // Parsed as sizes_only ? no size : (no count and no size). In the full form either number
        // being nonzero keeps the entry.
        if (sizes_only ? !ps.size[i] : !ps.no[i] && !ps.size[i])
            continue;
        Term stats = cons(o, pair(o, am.size, uint_(o, ps.size[i])), NIL);
        if (!sizes_only)
            stats = cons(o, pair(o, am.count, uint_(o, ps.no[i])), stats);
        // A full pool entry takes 15 words, three pairs of 3 and three list cells of 2, which
        // ENTRY_SLACK_WORDS also counts on.
        blocks = cons(o, pair(o, am.alloc_name[i + 1], stats), blocks);
    }
    if (sizes_only)
        return cons(o, pair(o, am.blocks, blocks), cons(o, pair(o, am.carriers_size, uint_(o, ps.carriers_size)), NIL));
    const auto& st = a->cpool.stat;
#define POOL_STAT_FIELD(name) st.name,
#define POOL_STAT_KEY(name) am.name,
    // Both arrays come from POOL_STAT_LIST, so a counter and its key cannot get out of step. A new
    // counter goes into that list and, for its atom, into QRTS_ALCU_ATOM_LIST.
    const UWord counters[] = {POOL_STAT_LIST(POOL_STAT_FIELD)};
    const Term keys[] = {POOL_STAT_LIST(POOL_STAT_KEY)};
#undef POOL_STAT_FIELD
#undef POOL_STAT_KEY
    Term res = NIL;
    // The cast to int matters: the unsigned size would never drop below 0 and the loop would not
    // end.
    for (int i = (int)(sizeof(counters) / sizeof(counters[0])) - 1; i >= 0; i--)
        res = cons(o, counter(o, keys[i], counters[i]), res);
    res = cons(o, pair(o, am.carriers_size, uint_(o, ps.carriers_size)), res);
    res = cons(o, pair(o, am.carriers, uint_(o, ps.carriers)), res);
    return cons(o, pair(o, am.blocks, blocks), res);
}

Term calls_info(QrtsAllctr* a, const Out& o)
{
    const auto& c = a->calls;
    if (o.to) {
        // The text shows each count whole; the division by 10^9 is made for the term alone. The
        // first three names carry the instance's prefix, the mseg and sys ones do not.
        qrts_print(o.to, o.arg, "%salloc calls: %b64u\n%sfree calls: %b64u\n%srealloc calls: %b64u\n", a->name_prefix,
                   (Uint64)c.alloc, a->name_prefix, (Uint64)c.free, a->name_prefix, (Uint64)c.realloc);
        qrts_print(o.to, o.arg,
                   "mseg_alloc calls: %b64u\nmseg_dealloc calls: %b64u\nmseg_realloc calls: %b64u\n"
                   "sys_alloc calls: %b64u\nsys_free calls: %b64u\nsys_realloc calls: %b64u\n",
                   (Uint64)c.mseg_alloc, (Uint64)c.mseg_dealloc, (Uint64)c.mseg_realloc, (Uint64)c.sys_alloc,
                   (Uint64)c.sys_free, (Uint64)c.sys_realloc);
    }
    if (!o.term())
        return NIL;
    // The first three keys are the instance's own atoms, so qrts_alcu_init_atoms must have run for
    // it. They stand in the order alloc, free, realloc, which differs from the INFO_ATOM
    // numbering.
    const Term keys[] = {a->info_atoms[INFO_ATOM_ALLOC], a->info_atoms[INFO_ATOM_FREE], a->info_atoms[INFO_ATOM_REALLOC],
                         am.mseg_alloc, am.mseg_dealloc,
                         am.mseg_realloc, am.sys_alloc, am.sys_free, am.sys_realloc};
    // Matched to keys by position. A new counter goes at the same place in both arrays and raises
    // the loop's start, 8, the last of nine indexes.
    const UWord vals[] = {c.alloc, c.free, c.realloc, c.mseg_alloc, c.mseg_dealloc,
                          c.mseg_realloc, c.sys_alloc, c.sys_free, c.sys_realloc};
    Term res = NIL;
    for (int i = 8; i >= 0; i--)
        res = cons(o, counter(o, keys[i], vals[i]), res);
    return res;
}

// The strategy's options of the instance: "option Name: Value" lines, and
// the list [{Name, Value}].
Term strategy_options(QrtsAllctr* a, const Out& o)
{
    QrtsAlcuOption opts[QRTS_ALCU_MAX_STRATEGY_OPTIONS];
    // The strategy fills opts and returns how many entries it used, so the array has to hold the
    // largest number that a strategy may give.
    const int n = a->strategy_options(a, opts);
    for (int i = 0; o.to && i < n; i++) {
        if (opts[i].text)
            qrts_print(o.to, o.arg, "option %s: %s\n", opts[i].name, opts[i].text);
        else
            qrts_print(o.to, o.arg, "option %s: %bpu\n", opts[i].name, opts[i].number);
    }
    if (!o.term())
        return NIL;
    // Making the atoms here would be too late, as the caller may already hold the instance's
    // mutex. Going on without them would put unset slots into the term.
    if (!a->info_atoms_made)
        QRTS_INTERNAL_ERROR("Atoms not initialized");
    Term res = NIL;
    for (int i = n - 1; i >= 0; i--) {
        // Each option has two slots, its name and its text value. They start at INFO_ATOM_OPTIONS,
        // which is 3, so option 2 has its name in slot 7 and its value in slot 8.
        const UWord* atoms = &a->info_atoms[INFO_ATOM_OPTIONS + 2 * i];
        // A number is taken fresh from opts, but a text is shown by the atom made in
        // qrts_alcu_init_atoms. An option whose text changed later would still show the old one.
        Term value = opts[i].text ? atoms[1] : uint_(o, opts[i].number);
        res = cons(o, pair(o, atoms[0], value), res);
    }
    return res;
}

// The framework's options of the instance, then the strategy's.
Term options_info(QrtsAllctr* a, const Out& o)
{
    const int cp = a->cpool.cp;
    // Pool index 1 is shown as '@', not by its letter in the table; index 4, for instance, is
    // shown as D. cp_atom below follows the same rule, so text and term agree.
    char cp_text[2] = {cp > 1 && cp < QRTS_ALC_A_COUNT ? qrts_alcu_letters[cp] : '@', 0};
    const char* cp_str = cp <= 0 ? "undefined" : cp_text;
    const UWord asbcst = a->mseg_opt.abs_shrink_th, rsbcst = a->mseg_opt.rel_shrink_th;
    if (o.to) {
        // Holds any 32-bit int: the longest, -2147483648, takes 11 characters and the final zero.
        char t_text[16];
        snprintf(t_text, sizeof(t_text), "%d", a->t);
        qrts_print(o.to, o.arg,
                   "option e: true\noption t: %s\noption ramv: %s\noption atags: %s\noption sbct: %beu\n"
                   "option asbcst: %bpu\noption rsbcst: %bpu\noption rsbcmt: %beu\noption rmbcmt: %beu\n"
                   "option mmbcs: %beu\noption mmsbc: %beu\noption mmmbc: %beu\noption lmbcs: %beu\n"
                   "option smbcs: %beu\noption mbcgs: %beu\noption acul: %bpu\noption acful: %bpu\n"
                   "option acnl: %bpu\noption acfml: %bpu\noption cp: %s\n",
                   a->t ? t_text : "false", a->ramv ? "true" : "false", a->atags ? "true" : "false", a->sbct,
                   asbcst, rsbcst, a->rsbcmt, a->rmbcmt, a->mmbcs, a->mmsbc, a->mmmbc, a->lmbcs, a->smbcs, a->mbcgs,
                   a->cpool.util_limit, a->cpool.in_pool_limit, a->cpool.carrier_limit, a->cpool.fblk_min_limit,
                   cp_str);
    }
    // Called before the term() test because it also prints: the strategy's lines have to follow
    // the framework's in a run that makes text only.
    Term strategy = strategy_options(a, o);
    if (!o.term())
        return NIL;
    // Keys and values are paired by position, and the order is not that of the text: mmmbc comes
    // before mmsbc and acful before acul. Both arrays must be changed together.
    const Term keys[] = {am.sbct,  am.asbcst, am.rsbcst, am.rsbcmt, am.rmbcmt, am.mmbcs, am.mmmbc, am.mmsbc,
                         am.lmbcs, am.smbcs,  am.mbcgs,  am.acful,  am.acul,   am.acnl,  am.acfml};
    const UWord vals[] = {a->sbct,  asbcst,   rsbcst,   a->rsbcmt, a->rmbcmt, a->mmbcs, a->mmmbc,
                          a->mmsbc, a->lmbcs, a->smbcs, a->mbcgs,  a->cpool.in_pool_limit,
                          a->cpool.util_limit, a->cpool.carrier_limit, a->cpool.fblk_min_limit};
    Term cp_atom = cp <= 0 ? am_undefined : cp == 1 ? am.at : am.letter[cp];
    // The strategy's list becomes the tail. The whole then reads e, t, atags, ramv, the numbers
    // from sbct to acfml, cp, and the strategy's options.
    Term res = cons(o, pair(o, am.cp, cp_atom), strategy);
    for (int i = (int)(sizeof(vals) / sizeof(vals[0])) - 1; i >= 0; i--)
        res = cons(o, pair(o, keys[i], uint_(o, vals[i])), res);
    res = cons(o, pair(o, am.ramv, boolean(a->ramv)), res);
    res = cons(o, pair(o, am.atags, boolean(a->atags)), res);
    // The term tells only whether t is nonzero, while the text prints the number itself.
    res = cons(o, pair(o, am.t, boolean(a->t)), res);
    return cons(o, pair(o, am.e, am_true), res);
}

// A null instance: "false".
Term no_instance(const Out& o)
{
    if (o.to)
        qrts_print(o.to, o.arg, "false\n");
    if (o.szp)
        *o.szp = 0;
    return am_false;
}

}  // namespace

void qrts_alcu_info_init(void)
{
    const qthr_mutex_opt opt = {QTHR_LOCK_RANK_ALLOC_ATOMS};
    // A failure ends the start-up, since every later making of atoms depends on this mutex.
    int res = qthr_mutex_init_opt(&atom_mutex, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
}

void qrts_alcu_init_atoms(QrtsAllctr* a)
{
    qthr_mutex_lock(&atom_mutex);
    // Tested under the mutex, so when two threads ask at the same time one makes the atoms and the
    // other waits until they are complete.
    if (!atoms_made) {
        make_framework_atoms();
        atoms_made = 1;
    }
    if (a && !a->info_atoms_made) {
        // The longest suffix, "realloc", must fit the atom length limit.
        if (strlen(a->name_prefix) > 248)
            qrts_exit(QRTS_EXIT_ERROR, "Too long allocator name: %salloc\n", a->name_prefix);
        a->info_atoms[INFO_ATOM_ALLOC] = prefixed_atom(a->name_prefix, "alloc");
        a->info_atoms[INFO_ATOM_REALLOC] = prefixed_atom(a->name_prefix, "realloc");
        a->info_atoms[INFO_ATOM_FREE] = prefixed_atom(a->name_prefix, "free");
        QrtsAlcuOption opts[QRTS_ALCU_MAX_STRATEGY_OPTIONS];
        const int n = a->strategy_options(a, opts);
        // The value slot is set only for an option with a text; strategy_options does not read it
        // for a number.
        for (int i = 0; i < n; i++) {
            a->info_atoms[INFO_ATOM_OPTIONS + 2 * i] = atom_of(opts[i].name);
            if (opts[i].text)
                a->info_atoms[INFO_ATOM_OPTIONS + 2 * i + 1] = atom_of(opts[i].text);
        }
        // Set last, once every slot that the builders read is filled. Later calls for this
        // instance then skip the block.
        a->info_atoms_made = 1;
    }
    qthr_mutex_unlock(&atom_mutex);
}

Term qrts_alcu_alloc_name_atom(int alloc_no)
{
    qrts_alcu_init_atoms(nullptr);
    // The number is not checked. It has to be at least 1 and below QRTS_ALC_A_COUNT, as slot 0
    // holds no atom.
    return am.alloc_name[alloc_no];
}

Term qrts_alcu_type_name_atom(unsigned number)
{
    qrts_alcu_init_atoms(nullptr);
    // Not checked either: number has to be at least 1 and below QRTS_ALC_N_COUNT.
    return am.type_name[number];
}

Term qrts_alcu_au_info_options(void* print_to, void* print_arg, Uint** hpp, Uint* szp)
{
    const Out o = {print_to, print_arg, hpp, szp};
    const QrtsAlcuInit* s = &qrts_alcu_settings;
    if (o.to)
        qrts_print(o.to, o.arg, "option mmc: %beu\noption ycs: %beu\noption sac: %s\n", s->mmc, s->ycs,
                   s->sac ? "true" : "false");
    if (!o.term())
        return NIL;
    // Null, as these options belong to no instance. Printing alone returns above and needs no
    // atoms.
    qrts_alcu_init_atoms(nullptr);
    Term res = cons(o, pair(o, am.sac, boolean(s->sac)), NIL);
    res = cons(o, pair(o, am.ycs, uint_(o, s->ycs)), res);
    return cons(o, pair(o, am.mmc, uint_(o, s->mmc)), res);
}

Term qrts_alcu_info_options(QrtsAllctr* a, void* print_to, void* print_arg, Uint** hpp, Uint* szp)
{
    const Out o = {print_to, print_arg, hpp, szp};
    // Comes before lock(a) so that atom_mutex is never taken inside the instance's mutex here.
    // Text alone needs no atoms.
    if (o.term())
        qrts_alcu_init_atoms(a);
    lock(a);
    Term res = options_info(a, o);
    unlock(a);
    return res;
}

// Full information, or sizes only.
static Term report(QrtsAllctr* a, int internal, int begin_max_per, bool sizes_only, const Out& o)
{
    if (!a)
        return no_instance(o);
    if (o.term())
        qrts_alcu_init_atoms(a);
    lock(a);
    // Has to come before the output and before reset_max. With a maximum since reset of 90 and a
    // maximum ever of 70, the latter becomes 90 here; if the reset came first, the peak would be
    // lost.
    raise_max_ever(&a->mbcs);
    raise_max_ever(&a->sbcs);
    if (o.to && !sizes_only)
        qrts_print(o.to, o.arg, "versions: %s %s\n", a->vsn_str, "3.0");
    // The order of these calls is the order of the text. The term is put together afterwards, from
    // its end, so that it reads in the same order.
    Term options = sizes_only ? NIL : options_info(a, o);
    bool has_fix;
    Term fix = fix_types(a, internal, o, &has_fix);
    const bool has_pool = qrts_alcu_cpool_enabled(a);
    Term mbcs = carriers_info(&a->mbcs, "mbcs ", sizes_only, o);
    Term pool = has_pool ? pool_info(a, sizes_only, o) : NIL;
    Term sbcs = carriers_info(&a->sbcs, "sbcs ", sizes_only, o);
    Term calls = sizes_only ? NIL : calls_info(a, o);
    Term res = NIL;
    if (o.term()) {
        if (!sizes_only)
            res = cons(o, pair(o, am.calls, calls), res);
        res = cons(o, pair(o, am.sbcs, sbcs), res);
        if (has_pool)
            res = cons(o, pair(o, am.mbcs_pool, pool), res);
        res = cons(o, pair(o, am.mbcs, mbcs), res);
        // fix is already a complete fix_types tuple, so it goes into the list without a pair
        // around it.
        if (has_fix)
            res = cons(o, fix, res);
        if (!sizes_only) {
            res = cons(o, pair(o, am.options, options), res);
            Term versions =
                qrts_bld_tuple(o.hpp, o.szp, 3, am.versions,
                               qrts_bld_string_n(o.hpp, o.szp, (const byte*)a->vsn_str, (Sint)strlen(a->vsn_str)),
                               qrts_bld_string_n(o.hpp, o.szp, (const byte*)"3.0", 3));
            res = cons(o, versions, res);
        }
    }
    // Happens in whichever pass asks for it. If the sizing pass already sets begin_max_per, the
    // building pass shows the new period's maxima instead of the finished one's, so a caller with
    // two passes should set it in the last.
    if (begin_max_per) {
        reset_max(&a->mbcs);
        reset_max(&a->sbcs);
    }
    unlock(a);
    return res;
}

Term qrts_alcu_info(QrtsAllctr* a, int internal, int begin_max_per, void* print_to, void* print_arg, Uint** hpp,
                    Uint* szp)
{
    return report(a, internal, begin_max_per, false, Out{print_to, print_arg, hpp, szp});
}

Term qrts_alcu_sz_info(QrtsAllctr* a, int internal, int begin_max_per, void* print_to, void* print_arg, Uint** hpp,
                       Uint* szp)
{
    return report(a, internal, begin_max_per, true, Out{print_to, print_arg, hpp, szp});
}

void qrts_alcu_current_size(QrtsAllctr* a, UWord* size, UWord (*fix)[2], int len)
{
    lock(a);
    UWord s = qrts_alcu_crr_totals(&a->mbcs).size + qrts_alcu_crr_totals(&a->sbcs).size;
    // The pool's carriers are counted apart from mbcs and sbcs. With 3 MB in mbcs, 1 MB in sbcs
    // and 2 MB in the pool the size is 6 MB.
    if (qrts_alcu_cpool_enabled(a)) {
        PoolStats ps;
        read_pool(a, &ps);
        s += ps.carriers_size;
    }
    *size = s;
    if (fix && a->fix) {
        const int pool = qrts_alcu_cpool_enabled(a);
        // Stops at the shorter of the caller's array and the number of types, so entries beyond
        // the types stay untouched.
        for (int k = 0; k < len && k < QRTS_ALC_NO_FIXED_SIZES; k++) {
            const QrtsAlcFixList* f = &a->fix[k];
            // Adds, while *size above is overwritten. The caller clears fix once and can then sum
            // over several instances.
            fix[k][0] += f->type_size * (pool ? f->u.cpool.allocated : (UWord)f->u.nocpool.allocated);
            fix[k][1] += f->type_size * (pool ? f->u.cpool.used : (UWord)f->u.nocpool.used);
        }
    }
    unlock(a);
}

void qrts_alcu_foreign_size(QrtsAllctr* a, int alloc_no, UWord* blocks_size, UWord* carriers_size)
{
    // Allocator number 1 has index 0. The number is not checked, so 0 would read before the
    // arrays.
    const int ix = alloc_no - 1;
    lock(a);
    UWord b = a->sbcs.blocks[ix].curr.size + a->mbcs.blocks[ix].curr.size;
    // Unlike the block bytes, the carrier bytes are those of the whole instance, whichever
    // allocator's blocks lie in the carriers.
    UWord c = qrts_alcu_crr_totals(&a->mbcs).size + qrts_alcu_crr_totals(&a->sbcs).size;
    if (qrts_alcu_cpool_enabled(a)) {
        PoolStats ps;
        read_pool(a, &ps);
        b += ps.size[ix];
        c += ps.carriers_size;
    }
    unlock(a);
    *blocks_size = b;
    *carriers_size = c;
}

