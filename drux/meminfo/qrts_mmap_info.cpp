// Information of the memory mappers: options and super-carrier statistics as
// text for a print target and as terms for the system-information functions
// (two passes: sizing with szp, then building with hpp), and the debug view
// of the default mapper's free segments.
#include "drux/meminfo/qrts_mmap_info.h"

#include "base/qrts_print_target.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"

namespace {

// Describes a memory mapper as text, as terms, or both, depending on which of the print target,
// hpp and szp the caller passes. This list gives the atoms used as keys, and atoms() hands them to
// the builders. qrts_mmap_info nests the result of qrts_mmap_info_options inside its own and
// carries its figures from the sizing call to the building call in a struct the caller owns. The
// debug view instead runs both passes itself, under the mapper's mutex, because it walks the live
// trees of free segments.
#define QRTS_MMAP_ATOM_LIST(X) \
    X(options)                 \
    X(scs)                     \
    X(sco)                     \
    X(scrpm)                   \
    X(scrfsd)                  \
    X(supercarrier)            \
    X(sizes)                   \
    X(total)                   \
    X(total_sa)                \
    X(total_sua)               \
    X(used)                    \
    X(used_sa)                 \
    X(used_sua)                \
    X(free_segs)               \
    X(max)                     \
    X(allocated)               \
    X(reserved)                \
    X(os)                      \
    X(sa_free_segs)            \
    X(sua_free_segs)           \
    X(sabot)                   \
    X(satop)                   \
    X(suabot)                  \
    X(suatop)

// Fields and initialisers both expand from the list in the same order, which is what matches each
// atom to its field in the positional initialisation in atoms().
struct MmapAtoms {
#define QRTS_MMAP_X(name) Term name;
    QRTS_MMAP_ATOM_LIST(QRTS_MMAP_X)
#undef QRTS_MMAP_X
};

// Created once, by the first caller that builds terms.
const MmapAtoms& atoms(void)
{
    // A function-local static is initialised once, even if several threads arrive together. The
    // length leaves out the closing zero byte: sizeof("sizes") is 6, so 5 is passed.
    static const MmapAtoms a = {
#define QRTS_MMAP_X(name) am_atom_put(#name, (Sint)sizeof(#name) - 1),
        QRTS_MMAP_ATOM_LIST(QRTS_MMAP_X)
#undef QRTS_MMAP_X
    };
    return a;
}

// Either pointer asks for terms, szp for the sizing pass and hpp for the building pass; with
// neither, the callers return NIL after printing.
inline bool building(Uint** hpp, Uint* szp) { return hpp || szp; }

Term pair(Uint** hpp, Uint* szp, Term key, Term value)
{
    return qrts_bld_tuple(hpp, szp, 2, key, value);
}

}  // namespace

Term qrts_mmap_info_options(QrtsMmapper* mm, const char* prefix, void* print_to, void* print_arg, Uint** hpp,
                            Uint* szp)
{
    // The size spans from the bottom of sa to the top of sua, so whatever lies between the two
    // areas is included. With sa.bot at 0x10000000 and sua.top at 0x50000000 it is 0x40000000, or
    // 1073741824 bytes. Without a super carrier it is 0.
    Uint scs = mm->supercarrier ? (Uint)(mm->sua.top - mm->sa.bot) : 0;
    // There is no separate flag to read: the setting is recognised by which function the mapper
    // has as its reserve_physical.
    int scrpm = mm->reserve_physical == qrts_mmap_commit_nothing;
    if (print_to) {
        qrts_print(print_to, print_arg, "%sscs: %bpu\n", prefix, scs);
        if (mm->supercarrier) {
            qrts_print(print_to, print_arg, "%ssco: %T\n", prefix, mm->no_os_mmap ? am_true : am_false);
            qrts_print(print_to, print_arg, "%sscrpm: %T\n", prefix, scrpm ? am_true : am_false);
            qrts_print(print_to, print_arg, "%sscrfsd: %beu\n", prefix, mm->desc.reserved);
        }
    }
    if (!building(hpp, szp))
        return NIL;
    const MmapAtoms& am = atoms();
    // Consed from the last option to the first, so the list has the order of the printed lines:
    // scs, sco, scrpm, scrfsd. Without a super carrier only scs, with value 0, remains.
    Term res = NIL;
    if (mm->supercarrier) {
        res = qrts_bld_cons(hpp, szp, pair(hpp, szp, am.scrfsd, qrts_bld_uint(hpp, szp, mm->desc.reserved)), res);
        res = qrts_bld_cons(hpp, szp, pair(hpp, szp, am.scrpm, scrpm ? am_true : am_false), res);
        res = qrts_bld_cons(hpp, szp, pair(hpp, szp, am.sco, mm->no_os_mmap ? am_true : am_false), res);
    }
    return qrts_bld_cons(hpp, szp, pair(hpp, szp, am.scs, qrts_bld_uint(hpp, szp, scs)), res);
}

// The caller has to keep stats unchanged between the sizing and the building call, since the
// latter only reads it. A call with hpp but without an earlier sizing or printing call would build
// from whatever the struct held.
Term qrts_mmap_info(QrtsMmapper* mm, void* print_to, void* print_arg, Uint** hpp, Uint* szp, QrtsMmapStats* stats)
{
    // The pass that builds uses the figures the sizing pass (or the
    // printing) read, so that both agree.
    if (!hpp)
        qrts_mmap_stats(mm, stats);
    const QrtsMmapStats& s = *stats;
    int os_allowed = !mm->no_os_mmap;
    if (print_to) {
        qrts_mmap_info_options(mm, "option ", print_to, print_arg, nullptr, nullptr);
        if (mm->supercarrier) {
            const char* p = "supercarrier ";
            // Each of the twelve lines begins with its own %s, so p has to be repeated before
            // every value; a new line needs both arguments, in step with the format.
            qrts_print(print_to, print_arg,
                       "%stotal size: %bpu\n%stotal sa size: %bpu\n%stotal sua size: %bpu\n"
                       "%sused size: %bpu\n%sused sa size: %bpu\n%sused sua size: %bpu\n"
                       "%sused free segs: %bpu\n%smax free segs: %bpu\n%sallocated free segs: %bpu\n"
                       "%sreserved free segs: %bpu\n%ssa free segs: %bpu\n%ssua free segs: %bpu\n",
                       p, s.sc_total, p, s.sa_total, p, s.sua_total, p, s.sc_used, p, s.sc_used_sa, p, s.sc_used_sua,
                       p, s.free_segs_curr, p, s.free_segs_max, p, s.free_seg_descs, p, s.reserved, p,
                       s.sa_free_segs, p, s.sua_free_segs);
        }
        if (os_allowed)
            qrts_print(print_to, print_arg, "os mmap size used: %bpu\n", s.os_used);
    }
    if (!building(hpp, szp))
        return NIL;
    const MmapAtoms& am = atoms();
    // Sections are put in front one by one, so the result reads options, supercarrier, os, where
    // the last two appear only if the mapper has them.
    Term res = NIL;
    if (os_allowed) {
        Term used = qrts_bld_atom_uword_2tup_list(hpp, szp, 1, &am.used, &s.os_used);
        Term sizes = qrts_bld_cons(hpp, szp, pair(hpp, szp, am.sizes, used), NIL);
        res = qrts_bld_cons(hpp, szp, pair(hpp, szp, am.os, sizes), res);
    }
    if (mm->supercarrier) {
        // Keys and values are matched by position, so each pair of arrays has to be changed
        // together, along with the count of 6 passed below.
        Term size_keys[] = {am.total, am.total_sa, am.total_sua, am.used, am.used_sa, am.used_sua};
        UWord size_vals[] = {s.sc_total, s.sa_total, s.sua_total, s.sc_used, s.sc_used_sa, s.sc_used_sua};
        // The keys used, used_sa and used_sua come back here for numbers of free segments, whereas
        // under sizes they stand for amounts of memory; the enclosing free_segs or sizes key tells
        // them apart.
        Term seg_keys[] = {am.used, am.max, am.allocated, am.reserved, am.used_sa, am.used_sua};
        UWord seg_vals[] = {s.free_segs_curr, s.free_segs_max, s.free_seg_descs, s.reserved, s.sa_free_segs,
                            s.sua_free_segs};
        Term sizes = qrts_bld_atom_uword_2tup_list(hpp, szp, 6, size_keys, size_vals);
        Term segs = qrts_bld_atom_uword_2tup_list(hpp, szp, 6, seg_keys, seg_vals);
        Term sc = qrts_bld_cons(hpp, szp, pair(hpp, szp, am.free_segs, segs), NIL);
        sc = qrts_bld_cons(hpp, szp, pair(hpp, szp, am.sizes, sizes), sc);
        res = qrts_bld_cons(hpp, szp, pair(hpp, szp, am.supercarrier, sc), res);
    }
    Term options = qrts_mmap_info_options(mm, "", nullptr, nullptr, hpp, szp);
    return qrts_bld_cons(hpp, szp, pair(hpp, szp, am.options, options), res);
}

namespace {

// Free segments of one side as [{Start, End}], built back to front.
Term free_seg_list(QrtsMmapNode* n, Uint** hpp, Uint* szp, Term tail)
{
    // Visits the right subtree, the node, then the left subtree, putting each segment in front of
    // tail, so the list comes out in left-to-right tree order. For a root B with children A and C,
    // C is consed first, then B, then A, giving [A, B, C]. Only right subtrees recurse; the left
    // side is followed by the loop.
    while (n) {
        tail = free_seg_list(n->right, hpp, szp, tail);
        // The tree links nodes, not segments, so the descriptor holding the bounds has to be found
        // from its node.
        QrtsFreeSegDesc* d = qrts_mmap_desc_of_addr_node(n);
        Term seg = qrts_bld_tuple(hpp, szp, 2, qrts_bld_uword(hpp, szp, (UWord)d->start),
                                  qrts_bld_uword(hpp, szp, (UWord)d->end));
        tail = qrts_bld_cons(hpp, szp, seg, tail);
        n = n->left;
    }
    return tail;
}

Term debug_info(QrtsMmapper* mm, Uint** hpp, Uint* szp)
{
    const MmapAtoms& am = atoms();
    Term keys[] = {am.sabot, am.satop, am.suabot, am.suatop};
    UWord vals[] = {(UWord)mm->sa.bot, (UWord)mm->sa.top, (UWord)mm->sua.bot, (UWord)mm->sua.top};
    // The four bounds form the tail of the result; the sua list and then the sa list go in front,
    // so sa_free_segs is the first key.
    Term res = qrts_bld_atom_uword_2tup_list(hpp, szp, 4, keys, vals);
    Term sua = free_seg_list(mm->sua.map.addr_root, hpp, szp, NIL);
    res = qrts_bld_cons(hpp, szp, pair(hpp, szp, am.sua_free_segs, sua), res);
    Term sa = free_seg_list(mm->sa.map.addr_root, hpp, szp, NIL);
    return qrts_bld_cons(hpp, szp, pair(hpp, szp, am.sa_free_segs, sa), res);
}

}  // namespace

Term qrts_mmap_debug_info(process* p)
{
    QrtsMmapper* mm = &qrts_dflt_mmapper;
    if (!mm->supercarrier)
        return am_undefined;
    // Held over both passes, so that the trees walked while building are the ones that were sized.
    // A segment added in between would need more words than sz.
    qthr_mutex_lock(&mm->mtx);
    Uint sz = 0;
    debug_info(mm, nullptr, &sz);
    Term* hp = qrts_halloc(p, sz, 0);
    Term res = debug_info(mm, &hp, nullptr);
    qthr_mutex_unlock(&mm->mtx);
    return res;
}
