// The segment allocator's information: text and terms.
#include "drux/meminfo/qrts_mseg_info.h"

#include "base/qrts_print_target.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"

namespace {

// Reports one segment allocator instance as printed text, as a term, or as both in a single call.
// The instance's lock is held from before the first figure is read until the result is complete,
// so all figures of one call belong together. The sizing pass and the building pass run through
// the same build calls, so a change to the term's shape changes the size along with it. Lists are
// consed from their last element to their first, so the code reads in the reverse of the resulting
// order.
#define QRTS_MSEG_ATOM_LIST(X) \
    X(version)                 \
    X(options)                 \
    X(amcbf)                   \
    X(rmcbf)                   \
    X(mcs)                     \
    X(memkind)                 \
    X(name)                    \
    X(status)                  \
    X(cached_segments)         \
    X(cache_hits)              \
    X(segments)                \
    X(segments_watermark)      \
    X(segments_size)           \
    X(calls)

// The initializer in atoms() fills this struct by position, so the members must stay in the order
// of QRTS_MSEG_ATOM_LIST with call last.
struct MsegAtoms {
#define QRTS_MSEG_X(name) Term name;
    QRTS_MSEG_ATOM_LIST(QRTS_MSEG_X)
#undef QRTS_MSEG_X
    Term call[9];  // mseg_<call> in the order of QRTS_MSEG_CALL_LIST
};

// Created once, by the first caller that builds terms.
const MsegAtoms& atoms(void)
{
    // A function-local static is initialized once even when several threads arrive together. The
    // length leaves out the terminating zero: sizeof("mcs") is 4, so 3 is passed.
    static const MsegAtoms a = {
#define QRTS_MSEG_X(name) am_atom_put(#name, (Sint)sizeof(#name) - 1),
        QRTS_MSEG_ATOM_LIST(QRTS_MSEG_X)
#undef QRTS_MSEG_X
        {
// The two adjacent literals join into one before sizeof is taken, so the length covers the prefix
// as well as the name.
#define QRTS_MSEG_X(name) am_atom_put("mseg_" #name, (Sint)sizeof("mseg_" #name) - 1),
            QRTS_MSEG_CALL_LIST(QRTS_MSEG_X)
#undef QRTS_MSEG_X
        },
    };
    return a;
}

// Comes from the same list as MsegAtoms::call, so one index selects the matching name, atom and
// counter.
const char* const call_names[] = {
#define QRTS_MSEG_X(name) #name,
    QRTS_MSEG_CALL_LIST(QRTS_MSEG_X)
#undef QRTS_MSEG_X
};

Term tuple_of(Uint** hpp, Uint* szp, Term key, Uint a, Uint b, Uint c)
{
    return qrts_bld_tuple(hpp, szp, 4, key, qrts_bld_uint(hpp, szp, a), qrts_bld_uint(hpp, szp, b),
                          qrts_bld_uint(hpp, szp, c));
}

Term pair(Uint** hpp, Uint* szp, Term key, Term value)
{
    return qrts_bld_tuple(hpp, szp, 2, key, value);
}

// Takes no lock itself; both callers hold the instance's lock around it.
Term options_of(QrtsMsegAllctr* ma, const char* prefix, void* print_to, void* print_arg, Uint** hpp, Uint* szp)
{
    if (print_to)
        qrts_print(print_to, print_arg, "%samcbf: %beu\n%srmcbf: %beu\n%smcs: %beu\n", prefix, ma->amcbf, prefix,
                   ma->rmcbf, prefix, ma->max_cache_size);
    // A text-only call leaves here, before atoms() is reached. Its callers create the atoms ahead
    // of the lock only when a term is wanted, so going on would create them under the lock.
    if (!hpp && !szp)
        return NIL;
    const MsegAtoms& am = atoms();
    Term keys[] = {am.amcbf, am.rmcbf, am.mcs};
    UWord vals[] = {ma->amcbf, ma->rmcbf, ma->max_cache_size};
    return qrts_bld_atom_uword_2tup_list(hpp, szp, 3, keys, vals);
}

}  // namespace

Term qrts_mseg_info_options(int ix, void* print_to, void* print_arg, Uint** hpp, Uint* szp)
{
    QrtsMsegAllctr* ma = qrts_mseg_instance(ix);
    if (hpp || szp)
        (void)atoms();  // made before the lock: the atom table comes first in the lock order
    qrts_mseg_lock(ma);
    Term res = options_of(ma, "option ", print_to, print_arg, hpp, szp);
    qrts_mseg_unlock(ma);
    return res;
}

Term qrts_mseg_info(int ix, void* print_to, void* print_arg, int begin_max_per, int sizes_only, Uint** hpp,
                    Uint* szp)
{
    QrtsMsegAllctr* ma = qrts_mseg_instance(ix);
    if (hpp || szp)
        (void)atoms();  // made before the lock: the atom table comes first in the lock order
    qrts_mseg_lock(ma);
    auto* seg = &ma->segments;
    // The all-time maxima are brought up to date only here, so this must precede both the report
    // and the restart below. With max_ever_no 10, max_no 14 and current_no 6, the report shows 14
    // as the all-time maximum; a restart then sets max_no to 6 and the 14 is kept.
    if (seg->max_ever_no < seg->max_no)
        seg->max_ever_no = seg->max_no;
    if (seg->max_ever_sz < seg->max_sz)
        seg->max_ever_sz = seg->max_sz;
    if (print_to) {
        if (!sizes_only) {
            qrts_print(print_to, print_arg, "version: %s\n", "0.9");
            // Without hpp and szp this only prints. The term's options come from a second call
            // further down that has no print target, so the text appears once.
            options_of(ma, "option ", print_to, print_arg, nullptr, nullptr);
            qrts_print(print_to, print_arg, "memory kind: %s\ncached_segments: %beu\ncache_hits: %beu\n",
                       "all memory", ma->cache_size, ma->cache_hits);
            qrts_print(print_to, print_arg, "segments: %beu %beu %beu\nsegments_watermark: %beu\n",
                       seg->current_no, seg->max_no, seg->max_ever_no, seg->watermark);
        }
        qrts_print(print_to, print_arg, "segments_size: %beu %beu %beu\n", seg->current_sz, seg->max_sz,
                   seg->max_ever_sz);
        if (!sizes_only) {
            // Read as an array that starts at alloc: the nine counters must lie next to each
            // other, in the order of QRTS_MSEG_CALL_LIST.
            const QrtsMsegCallCounter* calls = &ma->calls.alloc;
            for (int i = 0; i < 9; i++) {
                // The count is split into billions and a remainder, and the remainder is padded to
                // nine digits behind the billions: giga_no 2 and no 45 print as 2000000045.
                // Without billions the padding is left out and 45 prints as 45.
                if (calls[i].giga_no)
                    qrts_print(print_to, print_arg, "mseg_%s calls: %b32u%09b32u\n", call_names[i],
                               (int)calls[i].giga_no, (int)calls[i].no);
                else
                    qrts_print(print_to, print_arg, "mseg_%s calls: %b32u\n", call_names[i], (int)calls[i].no);
            }
        }
    }
    Term res = NIL;
    if (hpp || szp) {
        const MsegAtoms& am = atoms();
        Term size = tuple_of(hpp, szp, am.segments_size, seg->current_sz, seg->max_sz, seg->max_ever_sz);
        if (sizes_only) {
            res = qrts_bld_cons(hpp, szp, size, NIL);
        } else {
            const QrtsMsegCallCounter* calls = &ma->calls.alloc;
            Term call_list = NIL;
            // Runs backwards because each cons goes in front, which leaves the first call at the
            // head.
            for (int i = 8; i >= 0; i--) {
                Term call = qrts_bld_tuple(hpp, szp, 3, am.call[i], qrts_bld_uint(hpp, szp, calls[i].giga_no),
                                           qrts_bld_uint(hpp, szp, calls[i].no));
                call_list = qrts_bld_cons(hpp, szp, call, call_list);
            }
            // Finished, status reads cached_segments, cache_hits, segments, segments_watermark,
            // segments_size.
            Term status = qrts_bld_cons(hpp, szp, size, NIL);
            Term watermark = pair(hpp, szp, am.segments_watermark, qrts_bld_uint(hpp, szp, seg->watermark));
            status = qrts_bld_cons(hpp, szp, watermark, status);
            status = qrts_bld_cons(
                hpp, szp, tuple_of(hpp, szp, am.segments, seg->current_no, seg->max_no, seg->max_ever_no), status);
            status = qrts_bld_cons(hpp, szp, pair(hpp, szp, am.cache_hits, qrts_bld_uint(hpp, szp, ma->cache_hits)),
                                   status);
            status = qrts_bld_cons(
                hpp, szp, pair(hpp, szp, am.cached_segments, qrts_bld_uint(hpp, szp, ma->cache_size)), status);
            // Finished, kind reads name, status, calls; around it the result reads version,
            // options, memkind.
            Term kind = qrts_bld_cons(hpp, szp, pair(hpp, szp, am.calls, call_list), NIL);
            kind = qrts_bld_cons(hpp, szp, pair(hpp, szp, am.status, status), kind);
            kind = qrts_bld_cons(
                hpp, szp, pair(hpp, szp, am.name, qrts_bld_string_n(hpp, szp, (const byte*)"all memory", 10)), kind);
            res = qrts_bld_cons(hpp, szp, pair(hpp, szp, am.memkind, kind), NIL);
            res = qrts_bld_cons(hpp, szp, pair(hpp, szp, am.options, options_of(ma, "", nullptr, nullptr, hpp, szp)),
                                res);
            res = qrts_bld_cons(
                hpp, szp, pair(hpp, szp, am.version, qrts_bld_string_n(hpp, szp, (const byte*)"0.9", 3)), res);
        }
    }
    // Comes after text and term have both used the old maxima. The flag acts in the very call that
    // carries it, whichever pass that is.
    if (begin_max_per) {
        seg->max_no = seg->current_no;
        seg->max_sz = seg->current_sz;
    }
    qrts_mseg_unlock(ma);
    return res;
}
