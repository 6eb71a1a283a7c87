// The allocator information of one thread's instances, for the
// allocator-information request.
#include "drux/meminfo/qrts_alloc_info_entries.h"

#include <cstring>

#include "drux/mem/qrts_alloc_config.h"
#include "drux/meminfo/qrts_alloc_info.h"
#include "drux/meminfo/qrts_alloc_stats.h"
#include "drux/meminfo/qrts_mmap_info.h"
#include "drux/meminfo/qrts_mseg_info.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

namespace {

// What one instance's information can gain while it is built twice: an
// entry per allocator number in the block lists of both carrier kinds (19
// words each) and of the pool statistics (15 words each).
const Uint ENTRY_SLACK_WORDS = QRTS_ALCU_NO_ALLOCATORS * (2 * 19 + 15);

Term atom_of(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// Kind a is a framework kind with an instance per thread.
bool threaded(int a) { return qrts_allctrs_info[a].alloc_util && qrts_allctrs_info[a].thr_spec; }

// Every entry one thread contributes for one component: its own, and the
// shared one when it answers for the requester's scheduler.
Term component_entries(const QrtsAllocInfoSpec* req, int comp, int ix, int begin_max_per, Term tail, Term** hpp,
                       Uint* szp)
{
    // These helpers hand hpp and szp on, so the same code counts words in the sizing pass and
    // builds in the other.
    auto cons = [&](Term t, Term rest) { return qrts_bld_cons(hpp, szp, t, rest); };
    auto info = [&](QrtsAllctr* a) {
        return req->only_sz ? qrts_alcu_sz_info(a, req->internal, begin_max_per, nullptr, nullptr, hpp, szp)
                            : qrts_alcu_info(a, req->internal, begin_max_per, nullptr, nullptr, hpp, szp);
    };
    auto mseg = [&](int i) {
        return qrts_mseg_info(i, nullptr, nullptr, begin_max_per, req->only_sz, hpp, szp);
    };
    const Term ixt = make_small(ix);
    // The list is built from its end: the shared entry comes first here so
    // that it reads after the thread's own.
    if ((Uint)ix == req->req_sched) {
        // A placeholder: each case below sets entry before it is put in front of the tail.
        Term entry = THE_NON_VALUE;
        switch (comp) {
        case QRTS_ALC_A_SYS_ALLOC: {
            Term opts = NIL;
            if (!req->only_sz)
                opts = cons(qrts_bld_tuple(hpp, szp, 2, atom_of("options"),
                                           qrts_sys_alloc_options(nullptr, nullptr, hpp, szp)),
                            NIL);
            entry = qrts_bld_tuple(hpp, szp, 3, qrts_alcu_alloc_name_atom(comp), make_small(0), opts);
            break;
        }
        case QRTS_ALLOC_INFO_ALLOC_UTIL:
            entry = qrts_bld_tuple(hpp, szp, 3, atom_of("alloc_util"), make_small(0),
                                   req->only_sz ? NIL : qrts_alcu_au_info_options(nullptr, nullptr, hpp, szp));
            break;
        case QRTS_ALLOC_INFO_MSEG_ALLOC:
            // Instance 0 is the shared one. The answering thread's own instance follows at the end
            // of the function, under its index.
            entry = qrts_bld_tuple(hpp, szp, 3, atom_of("mseg_alloc"), make_small(0), mseg(0));
            break;
        case QRTS_ALLOC_INFO_MMAP: {
            QrtsMmapStats stats;
            const Term mm = atom_of("qrts_mmap");
            Term dflt = req->only_sz ? NIL : qrts_mmap_info(&qrts_dflt_mmapper, nullptr, nullptr, hpp, szp, &stats);
            // This component gives two entries. The default one goes onto the tail at once and the
            // literal one after the switch, so the literal one reads first.
            tail = cons(qrts_bld_tuple(hpp, szp, 3, mm, atom_of("default_mmap"), dflt), tail);
            Term lit = req->only_sz ? NIL : qrts_mmap_info(&qrts_literal_mmapper, nullptr, nullptr, hpp, szp, &stats);
            entry = qrts_bld_tuple(hpp, szp, 3, mm, atom_of("literal_mmap"), lit);
            break;
        }
        default: {
            const QrtsAllctrInfo* ai = &qrts_allctrs_info[comp];
            const Term name = qrts_alcu_alloc_name_atom(comp);
            // A disabled kind gives a pair without an instance number, {Name, false}.
            if (!ai->enabled)
                entry = qrts_bld_tuple(hpp, szp, 2, name, am_false);
            else if (!ai->alloc_util)
                QRTS_INTERNAL_ERROR("%s is enabled but not a framework kind", qrts_alc_a2ad[comp]);
            else if (ai->thr_spec)
                entry = qrts_bld_tuple(hpp, szp, 3, name, make_small(0), info(qrts_allctr_thr_spec[comp].allctr[0]));
            else
                entry = qrts_bld_tuple(hpp, szp, 3, name, make_small(0), info((QrtsAllctr*)ai->extra));
            break;
        }
        }
        tail = cons(entry, tail);
    }
    if (comp == QRTS_ALLOC_INFO_MSEG_ALLOC)
        return cons(qrts_bld_tuple(hpp, szp, 3, atom_of("mseg_alloc"), ixt, mseg(ix)), tail);
    // The range test has to come first: the component numbers for mseg_alloc, alloc_util and
    // qrts_mmap are no allocator numbers and must not index the allocator tables.
    if (comp < QRTS_ALC_A_COUNT && threaded(comp)) {
        const QrtsAllctrThrSpec* ts = &qrts_allctr_thr_spec[comp];
        // A thread without an instance of this kind adds nothing and the tail goes back unchanged.
        if (ix < ts->size && ts->allctr[ix])
            return cons(qrts_bld_tuple(hpp, szp, 3, qrts_alcu_alloc_name_atom(comp), ixt, info(ts->allctr[ix])), tail);
    }
    return tail;
}

}  // namespace

Term qrts_alloc_info_entries(const QrtsAllocInfoSpec* spec, int ix, int begin_max_per, Term** hpp, Uint* szp)
{
    int n = 0;
    // comps is a list of bytes ended by 0, which is why no component may have the number 0.
    while (spec->comps[n])
        n++;
    Term res = NIL;
    // Goes backwards because each component puts its entries in front of res; the result then
    // follows the order of comps.
    for (int i = n - 1; i >= 0; i--)
        res = component_entries(spec, spec->comps[i], ix, begin_max_per, res, hpp, szp);
    return res;
}

void qrts_alloc_info_init_atoms(const QrtsAllocInfoSpec* spec)
{
    qrts_alcu_init_atoms(nullptr);
    for (int i = 0; spec->comps[i]; i++) {
        const int a = spec->comps[i];
        // Such components have no instance atoms. The range test again protects the table lookup
        // behind it.
        if (a >= QRTS_ALC_A_COUNT || !qrts_allctrs_info[a].alloc_util)
            continue;
        if (qrts_allctrs_info[a].thr_spec) {
            const QrtsAllctrThrSpec* ts = &qrts_allctr_thr_spec[a];
            // Covers the instances of all threads, the shared one in slot 0 included, so each
            // thread finds its atoms made when it builds its entries.
            for (int j = 0; j < ts->size; j++)
                if (ts->allctr[j])
                    qrts_alcu_init_atoms(ts->allctr[j]);
        } else {
            qrts_alcu_init_atoms((QrtsAllctr*)qrts_allctrs_info[a].extra);
        }
    }
}

Uint qrts_alloc_info_slack(const QrtsAllocInfoSpec* spec, int ix)
{
    Uint comps = 0;
    while (spec->comps[comps])
        comps++;
    // The requester's scheduler answers with the shared entry besides its own, hence the factor 2.
    // Two components need 2 times ENTRY_SLACK_WORDS on another thread and 4 times on that one.
    return ENTRY_SLACK_WORDS * comps * ((Uint)ix == spec->req_sched ? 2 : 1);
}

bool qrts_alloc_info_components(QrtsAllocInfoSpec* spec, Term allocs)
{
    int n = 0;
    // Refusing duplicates also bounds comps: each component number is stored at most once,
    // followed by the final 0.
    bool seen[QRTS_ALLOC_INFO_LAST + 1] = {};
    Term mseg_alloc = atom_of("mseg_alloc"), alloc_util = atom_of("alloc_util"), mmap = atom_of("qrts_mmap");
    Term l = allocs;
    for (; is_list(l); l = CDR(list_val(l))) {
        Term a = CAR(list_val(l));
        // 0 stands for a name not recognised yet, which also ends the search loop below as soon as
        // a name matches.
        int comp = 0;
        if (is_atom(a)) {
            if (a == mseg_alloc)
                comp = QRTS_ALLOC_INFO_MSEG_ALLOC;
            else if (a == alloc_util)
                comp = QRTS_ALLOC_INFO_ALLOC_UTIL;
            else if (a == mmap)
                comp = QRTS_ALLOC_INFO_MMAP;
            for (int i = QRTS_ALC_A_SYS_ALLOC; i < QRTS_ALC_A_COUNT && !comp; i++)
                if (a == qrts_alcu_alloc_name_atom(i))
                    comp = i;
        }
        // Leaving the loop here keeps l at the offending cell, so the final comparison with NIL
        // fails and the caller gets false.
        if (!comp || seen[comp])
            break;
        seen[comp] = true;
        spec->comps[n++] = (byte)comp;
    }
    // Written on failure too; comps then holds the components accepted before the bad element.
    spec->comps[n] = 0;
    // An improper tail gives false as well. An empty list gives true with no components.
    return l == NIL;
}
