// Memory statistics, allocated areas and the allocators' configuration.
#include "drux/meminfo/qrts_alloc_stats.h"

#include <cstring>

#include "base/qrts_print_target.h"
#include "drux/mem/qrts_alloc_config.h"
#include "drux/mem/qrts_sys_malloc.h"
#include "drux/meminfo/qrts_alloc_info.h"
#include "drux/meminfo/qrts_mmap_info.h"
#include "drux/meminfo/qrts_mseg_info.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_timer_service.h"
#include "drux/proc/qrts_timer_wheel.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utils.h"
#include "drux/thr/qrts_sched_counts.h"
#include "sys/unix/qrts_sys_init.h"

// Gathers the sizes that the allocators, the runtime's tables and the registered reporters give,
// and turns them into terms on a process heap, text for a print target, or both. The two size
// reports share one path: read the sizes into local arrays with the main lock released, print from
// them, take the lock back, then build through build_on. Both build passes read those arrays, so
// they see the same figures. The hook and the reporter list are filled from outside and feed both
// reports. The remaining functions describe the allocators' configuration and change one parameter
// on live instances.
Uint (*qrts_mem_qts_misc_hook)(void) QRTS_LOW_WRITE;

// Term storage's bytes outside qts_alloc; none before its tables exist.
static Uint qts_misc_size(void) { return qrts_mem_qts_misc_hook ? qrts_mem_qts_misc_hook() : 0; }

namespace {

// The enum and category_names expand the same list, so a CAT_ number also indexes its name and the
// arrays in qrts_memory. A category added to the list gets a number and a name by itself, but its
// value stays 0 until qrts_memory computes it.
enum Category {
#define QRTS_MEM_X(C, name) CAT_##C,
    QRTS_MEMORY_CATEGORY_LIST(QRTS_MEM_X)
#undef QRTS_MEM_X
    CAT_COUNT
};

const char* const category_names[CAT_COUNT] = {
#define QRTS_MEM_X(C, name) #name,
    QRTS_MEMORY_CATEGORY_LIST(QRTS_MEM_X)
#undef QRTS_MEM_X
};

Term atom_of(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// The fixed-size types counted as process memory.
const QrtsAlcType process_fix_types[] = {QRTS_ALC_T_PROC,      QRTS_ALC_T_MSG_REF,   QRTS_ALC_T_LL_PTIMER,
                                         QRTS_ALC_T_HL_PTIMER, QRTS_ALC_T_BIF_TIMER, QRTS_ALC_T_MONITOR,
                                         QRTS_ALC_T_LINK};

// The instances of kind a: the array of a threaded kind, or its one instance.
int instances_of(int a, QrtsAllctr** one, QrtsAllctr*** all)
{
    const QrtsAllctrThrSpec* ts = &qrts_allctr_thr_spec[a];
    // For a threaded kind the count is the length of the array, not the number of live instances:
    // entries may be null and callers have to test each one.
    if (qrts_allctrs_info[a].thr_spec) {
        *all = ts->allctr;
        return ts->size;
    }
    *one = (QrtsAllctr*)qrts_allctrs_info[a].extra;
    *all = one;
    return 1;
}

// The current size of kind k, and for fix_alloc its types' pairs: the
// kind's own instances, plus for a threaded kind what instances of the
// other threaded kinds hold of it (carriers that came through a pool).
UWord current_size(int k, UWord (*fix)[2])
{
    UWord total = 0;
    // An unthreaded kind is answered by its single instance alone; no other kind is asked for a
    // share of it.
    if (!qrts_allctrs_info[k].thr_spec) {
        qrts_alcu_current_size((QrtsAllctr*)qrts_allctrs_info[k].extra, &total, fix, QRTS_ALC_NO_FIXED_SIZES);
        return total;
    }
    // The arrays of k and of the other threaded framework kinds are walked alike. If two instances
    // of k report 100 and 50 and an instance of another kind holds 30 of k, total ends at 180.
    for (int j = 1; j < QRTS_ALC_A_TEST_ALLOC; j++) {
        if (!qrts_allctrs_info[j].alloc_util || !qrts_allctrs_info[j].thr_spec)
            continue;
        const QrtsAllctrThrSpec* ts = &qrts_allctr_thr_spec[j];
        for (int i = ts->size - 1; i >= 0; i--) {
            QrtsAllctr* a = ts->allctr[i];
            if (!a)
                continue;
            UWord s = 0, c = 0;
            // Only k's own instances are given fix. What other kinds hold of k goes into total but
            // not into the pairs.
            if (j == k)
                qrts_alcu_current_size(a, &s, fix, QRTS_ALC_NO_FIXED_SIZES);
            else
                qrts_alcu_foreign_size(a, k, &s, &c);
            total += s;
        }
    }
    return total;
}

// Both ends of the range are included. One kind that is disabled or outside the framework is
// enough to make qrts_memory answer notsup, because current_size can only ask framework instances.
bool framework_complete(void)
{
    for (int a = QRTS_ALC_A_TEMP_ALLOC; a <= QRTS_ALC_A_DRIVER_ALLOC; a++)
        if (!qrts_allctrs_info[a].enabled || !qrts_allctrs_info[a].alloc_util)
            return false;
    return true;
}

// Builds in two passes on p's heap: build(hpp, szp) is called to size, then
// to build.
template <typename F>
Term build_on(process* p, F build)
{
    // The sizing pass gets no hpp, so the builders only add to sz; the second pass writes from hp
    // on. build has to take the same branches and see the same values both times, because only sz
    // words were asked for: a number that grew from a small integer to a bignum in between would
    // be written past them.
    Uint sz = 0;
    build(nullptr, &sz);
    Term* hp = qrts_halloc(p, sz, 0);
    return build(&hp, nullptr);
}

void release_main_lock(process* p)
{
    // A null p means the caller only prints, so there is no process lock to let go.
    if (p)
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
}

// Undoes release_main_lock, and has to run before build_on allocates on the heap of p.
void take_main_lock(process* p)
{
    if (p)
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
}

const QrtsMemReporter* reporters[QRTS_MEM_REPORTERS_MAX] QRTS_LOW_WRITE;
int reporter_count QRTS_LOW_WRITE;

// The bytes of every reporter with one of flags.
UWord reported(int flags)
{
    // The test is for a shared bit, so a reporter with both flags (0x3) is counted in the code sum
    // and again in the external sum.
    UWord sum = 0;
    for (int i = 0; i < reporter_count; i++)
        if (reporters[i]->flags & flags)
            sum += reporters[i]->size();
    return sum;
}

}  // namespace

void qrts_mem_add_reporter(const QrtsMemReporter* reporter)
{
    // The bound also keeps qrts_allocated_areas within its array, which has QRTS_MEM_REPORTERS_MAX
    // slots for reporters.
    QRTS_ASSERT_ALWAYS(reporter_count < QRTS_MEM_REPORTERS_MAX);
    reporters[reporter_count++] = reporter;
}

// Turns which into asked, the category numbers in answer order, then gathers into val only the
// sizes those categories depend on, and last prints or builds from val. Argument errors are
// answered before any lock is released or size read.
Term qrts_memory(void* print_to, void* print_arg, process* p, Term which)
{
    int asked[CAT_COUNT];
    int n_asked = 0;
    bool single = false;
    // While a list is read, want serves as the seen mark that drops repeats: [atom, code, atom]
    // leaves atom and code in asked.
    bool want[CAT_COUNT] = {};
    Term cat_atom[CAT_COUNT];
    for (int c = 0; c < CAT_COUNT; c++)
        cat_atom[c] = atom_of(category_names[c]);
    // An atom has one term for its text, so comparing terms is enough to recognise a category; -1
    // means none matched.
    auto category_of = [&](Term t) {
        for (int c = 0; c < CAT_COUNT; c++)
            if (t == cat_atom[c])
                return c;
        return -1;
    };

    if (is_non_value(which)) {
        for (int c = 0; c < CAT_COUNT; c++)
            asked[n_asked++] = c;
    } else if (which == NIL) {
        // This comes before the framework check, so an empty list gives [] even where another
        // request would get notsup.
        return NIL;
    } else if (is_atom(which)) {
        int c = category_of(which);
        if (c < 0)
            return am_badarg;
        asked[n_asked++] = c;
        single = true;
    } else if (is_list(which)) {
        Term l = which;
        while (is_list(l)) {
            Term* cell = list_val(l);
            int c = is_atom(CAR(cell)) ? category_of(CAR(cell)) : -1;
            if (c < 0)
                return am_badarg;
            if (!want[c]) {
                want[c] = true;
                asked[n_asked++] = c;
            }
            l = CDR(cell);
        }
        // A walk that stops at anything but [] was over an improper list such as [atom | code],
        // which is refused although its head was a good name.
        if (l != NIL)
            return am_badarg;
    } else {
        return am_badarg;
    }
    // The single-atom and all-categories paths have filled only asked, so want is complete for
    // every path only after this loop.
    for (int i = 0; i < n_asked; i++)
        want[asked[i]] = true;

    if (!framework_complete())
        return am_notsup;

    // By now which has been read into asked, and cat_atom holds only atoms, so no heap term of p
    // is used while its main lock is free.
    release_main_lock(p);
    UWord val[CAT_COUNT] = {};
    UWord fix[QRTS_ALC_NO_FIXED_SIZES][2] = {};
    UWord heap = 0, binary = 0, qts = 0;
    bool have_heap = false, have_binary = false, have_qts = false;
    // System is derived from total, so either one needs the walk over all counted kinds. The heap,
    // binary and qts sizes met on the way are kept, so that later categories need no second walk
    // and agree with the total.
    if (want[CAT_TOTAL] || want[CAT_SYSTEM]) {
        for (int a = QRTS_ALC_A_SYS_ALLOC; a < QRTS_ALC_A_COUNT; a++) {
            // temp_alloc and test_alloc are left out of total, and therefore out of system too.
            if (!qrts_allctrs_info[a].alloc_util || a == QRTS_ALC_A_TEMP_ALLOC || a == QRTS_ALC_A_TEST_ALLOC)
                continue;
            UWord s = current_size(a, a == QRTS_ALC_A_FIX_ALLOC ? fix : nullptr);
            val[CAT_TOTAL] += s;
            if (a == QRTS_ALC_A_QHEAP_ALLOC)
                heap = s, have_heap = true;
            else if (a == QRTS_ALC_A_BINARY_ALLOC)
                binary = s, have_binary = true;
            else if (a == QRTS_ALC_A_QTS_ALLOC)
                qts = s, have_qts = true;
        }
    } else if (want[CAT_PROCESSES] || want[CAT_PROCESSES_USED]) {
        // The returned size is not needed here; the call is made for the pairs it puts into fix.
        current_size(QRTS_ALC_A_FIX_ALLOC, fix);
        heap = current_size(QRTS_ALC_A_QHEAP_ALLOC, nullptr);
        have_heap = true;
    }
    if (want[CAT_PROCESSES] || want[CAT_PROCESSES_USED] || want[CAT_TOTAL] || want[CAT_SYSTEM]) {
        UWord base = heap + qrts_ptab_mem_size(&qrts_proc) + qrts_bif_timer_memory_size();
        // Both categories start from the same base and differ only in the column of fix added to
        // them. With a base of 1000 and one pair {300, 200}, processes becomes 1300 and
        // processes_used 1200.
        val[CAT_PROCESSES] = val[CAT_PROCESSES_USED] = base;
        for (QrtsAlcType t : process_fix_types) {
            // The type number becomes a row of fix by subtracting the first fixed-size type. Every
            // entry of process_fix_types has to lie in that range, or the row would fall outside
            // the array.
            int k = (int)(qrts_alc_type_number(t) - QRTS_ALC_FIX_TYPE_FIRST);
            val[CAT_PROCESSES] += fix[k][0];
            val[CAT_PROCESSES_USED] += fix[k][1];
        }
    }
    (void)have_heap;
    // The atom table is counted in full in both values; they differ only in taking the reserved or
    // the used text space.
    if (want[CAT_ATOM] || want[CAT_ATOM_USED]) {
        Uint reserved = 0, used = 0;
        qrts_atom_get_text_space_sizes(&reserved, &used);
        val[CAT_ATOM] = (UWord)atom_table_sz() + reserved;
        val[CAT_ATOM_USED] = (UWord)atom_table_sz() + used;
    }
    if (want[CAT_BINARY])
        val[CAT_BINARY] = have_binary ? binary : current_size(QRTS_ALC_A_BINARY_ALLOC, nullptr);
    if (want[CAT_CODE])
        val[CAT_CODE] = reported(QRTS_MEM_REPORT_CODE);
    if (want[CAT_QTS])
        val[CAT_QTS] = (have_qts ? qts : current_size(QRTS_ALC_A_QTS_ALLOC, nullptr)) + qts_misc_size();
    if (want[CAT_TOTAL] || want[CAT_SYSTEM]) {
        // External memory has to be added before system is derived, so that it ends up there as
        // well. With 900 from the kinds, 100 external and 400 for processes, total is 1000 and
        // system 600.
        val[CAT_TOTAL] += reported(QRTS_MEM_REPORT_EXTERNAL);
        val[CAT_SYSTEM] = val[CAT_TOTAL] - val[CAT_PROCESSES];
    }

    if (print_to) {
        qrts_print(print_to, print_arg, "=memory\n");
        for (int i = 0; i < n_asked; i++)
            qrts_print(print_to, print_arg, "%T: %bpu\n", cat_atom[asked[i]], val[asked[i]]);
    }
    take_main_lock(p);
    // Without a process there is no heap to build on, and the printed section was the whole
    // result.
    if (!p)
        return am_true;
    return build_on(p, [&](Uint** hpp, Uint* szp) {
        if (single)
            return qrts_bld_uword(hpp, szp, val[asked[0]]);
        // Consing runs from the last category asked to the first, so the list comes out in the
        // order asked: for [code, atom] the atom pair is put down first and code in front of it.
        Term res = NIL;
        for (int i = n_asked - 1; i >= 0; i--)
            res = qrts_bld_cons(
                hpp, szp, qrts_bld_tuple(hpp, szp, 2, cat_atom[asked[i]], qrts_bld_uword(hpp, szp, val[asked[i]])),
                res);
        return res;
    });
}

Term qrts_allocated_areas(void* print_to, void* print_arg, process* p)
{
    struct Area {
        const char* name;
        UWord size;
        UWord used;  // ~0: one size only
    };
    const UWord one = ~(UWord)0;
    release_main_lock(p);
    Uint atom_reserved = 0, atom_used = 0;
    qrts_atom_get_text_space_sizes(&atom_reserved, &atom_used);
    // Room for a full reporter list and the 11 areas named in this function. The add lambda does
    // not check the bound, so another fixed area needs the 11 raised too.
    Area areas[QRTS_MEM_REPORTERS_MAX + 11];
    int n = 0;
    auto add = [&](const char* name, UWord size) { areas[n++] = Area{name, size, one}; };
    add("sys_misc", qrts_sys_misc_mem_sz());
    add("static", qrts_timer_wheel_memory_size() + 768);
    areas[n++] = Area{"atom_space", atom_reserved, atom_used};
    add("atom_table", (UWord)atom_table_sz());
    // An external reporter shows up twice in the result: under its own name here, and within the
    // external_alloc sum below.
    for (int i = 0; i < reporter_count; i++)
        add(reporters[i]->name, reporters[i]->size());
    add("dist_table", qrts_dist_table_size());
    add("node_table", qrts_node_table_size());
    add("bif_timer", qrts_bif_timer_memory_size());
    add("process_table", qrts_ptab_mem_size(&qrts_proc));
    add("port_table", qrts_ptab_mem_size(&qrts_port));
    add("qts_misc", qts_misc_size());
    add("external_alloc", reported(QRTS_MEM_REPORT_EXTERNAL));
    if (print_to) {
        qrts_print(print_to, print_arg, "=allocated_areas\n");
        for (int i = 0; i < n; i++) {
            const Area& a = areas[i];
            if (a.used == one)
                qrts_print(print_to, print_arg, "%s: %beu\n", a.name, a.size);
            else
                qrts_print(print_to, print_arg, "%s: %beu %beu\n", a.name, a.size, a.used);
        }
    }
    take_main_lock(p);
    if (!p)
        return am_true;
    // As long as areas, one atom for each row. The atoms are made before build_on runs, so both
    // passes just read them.
    Term names[sizeof(areas) / sizeof(areas[0])];
    for (int i = 0; i < n; i++)
        names[i] = atom_of(areas[i].name);
    return build_on(p, [&](Uint** hpp, Uint* szp) {
        Term res = NIL;
        for (int i = n - 1; i >= 0; i--) {
            const Area& a = areas[i];
            Term t = a.used == one ? qrts_bld_tuple(hpp, szp, 2, names[i], qrts_bld_uword(hpp, szp, a.size))
                                   : qrts_bld_tuple(hpp, szp, 3, names[i], qrts_bld_uword(hpp, szp, a.size),
                                                    qrts_bld_uword(hpp, szp, a.used));
            res = qrts_bld_cons(hpp, szp, t, res);
        }
        return res;
    });
}

Term qrts_alloc_util_allocators(process* p)
{
    return build_on(p, [&](Uint** hpp, Uint* szp) {
        // Going down from driver_alloc while consing in front makes the list start with
        // temp_alloc.
        Term res = NIL;
        for (int a = QRTS_ALC_A_DRIVER_ALLOC; a >= QRTS_ALC_A_TEMP_ALLOC; a--)
            res = qrts_bld_cons(hpp, szp, qrts_alcu_alloc_name_atom(a), res);
        return res;
    });
}

Term qrts_sys_alloc_options(void* print_to, void* print_arg, Uint** hpp, Uint* szp)
{
    SysAllocStat st;
    sys_alloc_stat(&st);
    if (print_to) {
        qrts_print(print_to, print_arg, "option e: true\noption m: libc\n");
        // A negative value leaves out both the printed line and the pair built below; 0 counts as
        // a value and is shown.
        if (st.trim_threshold >= 0)
            qrts_print(print_to, print_arg, "option tt: %d\n", st.trim_threshold);
        if (st.top_pad >= 0)
            qrts_print(print_to, print_arg, "option tp: %d\n", st.top_pad);
    }
    // With neither pointer the call was for printing only, as from qrts_allocator_info, and
    // nothing is to be sized or built.
    if (!hpp && !szp)
        return NIL;
    // Built from the tail, so the full list reads [{e, true}, {m, libc}, {tt, N}, {tp, M}].
    Term res = NIL;
    if (st.top_pad >= 0)
        res = qrts_bld_cons(hpp, szp, qrts_bld_tuple(hpp, szp, 2, atom_of("tp"), qrts_bld_uint(hpp, szp, st.top_pad)),
                            res);
    if (st.trim_threshold >= 0)
        res = qrts_bld_cons(
            hpp, szp, qrts_bld_tuple(hpp, szp, 2, atom_of("tt"), qrts_bld_uint(hpp, szp, st.trim_threshold)), res);
    res = qrts_bld_cons(hpp, szp, qrts_bld_tuple(hpp, szp, 2, atom_of("m"), atom_of("libc")), res);
    return qrts_bld_cons(hpp, szp, qrts_bld_tuple(hpp, szp, 2, atom_of("e"), am_true), res);
}

// The instance whose options stand for kind a: its only one, or instance 0.
static QrtsAllctr* representative(int a)
{
    if (qrts_allctrs_info[a].thr_spec)
        return qrts_allctr_thr_spec[a].allctr[0];
    return (QrtsAllctr*)qrts_allctrs_info[a].extra;
}

Term qrts_allocator_options(process* p)
{
    // One framework kind is enough to bring in both the mseg_alloc settings and the mseg_alloc
    // feature.
    bool any_framework = false;
    for (int a = QRTS_ALC_A_SYS_ALLOC; a < QRTS_ALC_A_COUNT; a++)
        any_framework |= qrts_allctrs_info[a].alloc_util != 0;
    for (int a = QRTS_ALC_A_SYS_ALLOC; a < QRTS_ALC_A_COUNT; a++)
        (void)qrts_alcu_alloc_name_atom(a);  // every atom exists before the sizing pass
    // The options of framework kinds use further atoms, which are set up from the same instance
    // that is asked for its options below.
    for (int a = QRTS_ALC_A_SYS_ALLOC; a < QRTS_ALC_A_COUNT; a++)
        if (qrts_allctrs_info[a].alloc_util)
            qrts_alcu_init_atoms(representative(a));
    const Term e = atom_of("e"), mseg_alloc = atom_of("mseg_alloc"), alloc_util = atom_of("alloc_util"),
               mmap = atom_of("qrts_mmap"), lpm = atom_of("lock_physical_memory"),
               sys_aligned = atom_of("sys_aligned_alloc"), literal_mmap = atom_of("literal_mmap");
    const int locked = qrts_alloc_init_settings()->lock_physical_memory;
    return build_on(p, [&](Uint** hpp, Uint* szp) {
        auto pair = [&](Term k, Term v) { return qrts_bld_tuple(hpp, szp, 2, k, v); };
        // Each step puts its pair in front, so the finished list has the allocators in number
        // order, then mseg_alloc if present, alloc_util, qrts_mmap and lock_physical_memory.
        Term settings = qrts_bld_cons(hpp, szp, pair(lpm, locked ? atom_of("all") : atom_of("no")), NIL);
        settings = qrts_bld_cons(
            hpp, szp, pair(mmap, qrts_mmap_info_options(&qrts_dflt_mmapper, "", nullptr, nullptr, hpp, szp)), settings);
        settings = qrts_bld_cons(hpp, szp, pair(alloc_util, qrts_alcu_au_info_options(nullptr, nullptr, hpp, szp)),
                                 settings);
        if (any_framework)
            settings = qrts_bld_cons(
                hpp, szp, pair(mseg_alloc, qrts_mseg_info_options(0, nullptr, nullptr, hpp, szp)), settings);
        for (int a = QRTS_ALC_A_TEST_ALLOC; a >= QRTS_ALC_A_SYS_ALLOC; a--) {
            const QrtsAllctrInfo* info = &qrts_allctrs_info[a];
            Term opts;
            // The order of these cases matters: sys_alloc takes its options from the malloc layer
            // whatever its flags say, and a disabled kind is caught before its instance would be
            // asked.
            if (a == QRTS_ALC_A_SYS_ALLOC)
                opts = qrts_sys_alloc_options(nullptr, nullptr, hpp, szp);
            else if (!info->enabled)
                opts = qrts_bld_cons(hpp, szp, pair(e, am_false), NIL);
            else if (info->alloc_util)
                opts = qrts_alcu_info_options(representative(a), nullptr, nullptr, hpp, szp);
            else
                opts = qrts_bld_cons(hpp, szp, pair(e, am_true), NIL);
            settings = qrts_bld_cons(hpp, szp, pair(qrts_alcu_alloc_name_atom(a), opts), settings);
        }
        // Also built from the tail: the enabled allocators come first, then mseg_alloc,
        // sys_aligned_alloc and literal_mmap.
        Term features = NIL;
        features = qrts_bld_cons(hpp, szp, literal_mmap, features);
        features = qrts_bld_cons(hpp, szp, sys_aligned, features);
        if (any_framework)
            features = qrts_bld_cons(hpp, szp, mseg_alloc, features);
        for (int a = QRTS_ALC_A_TEST_ALLOC; a >= QRTS_ALC_A_SYS_ALLOC; a--)
            if (qrts_allctrs_info[a].enabled)
                features = qrts_bld_cons(hpp, szp, qrts_alcu_alloc_name_atom(a), features);
        return qrts_bld_tuple(hpp, szp, 4, am_undefined, NIL, features, settings);
    });
}

void qrts_allocator_info(void* to, void* arg)
{
    for (int a = QRTS_ALC_A_SYS_ALLOC; a < QRTS_ALC_A_COUNT; a++) {
        const QrtsAllctrInfo* info = &qrts_allctrs_info[a];
        const char* name = qrts_alc_a2ad[a];
        // Chooses between the same cases as qrts_allocator_options, but prints, and is run for
        // each instance instead of one representative.
        auto body = [&](QrtsAllctr* instance) {
            if (a == QRTS_ALC_A_SYS_ALLOC)
                qrts_sys_alloc_options(to, arg, nullptr, nullptr);
            else if (!info->enabled)
                qrts_print(to, arg, "option e: false\n");
            else if (info->alloc_util)
                qrts_alcu_info(instance, 0, 0, to, arg, nullptr, nullptr);
            else
                qrts_print(to, arg, "option e: true\n");
        };
        if (!info->thr_spec) {
            qrts_print(to, arg, "=allocator:%s\n", name);
            body((QrtsAllctr*)info->extra);
            continue;
        }
        const QrtsAllctrThrSpec* ts = &qrts_allctr_thr_spec[a];
        for (int i = 0; i < ts->size; i++) {
            if (!ts->allctr[i])
                continue;
            // The number printed is the slot, so null entries leave gaps: with slots 0 and 2
            // filled, the sections are [0] and [2].
            qrts_print(to, arg, "=allocator:%s[%d]\n", name, i);
            body(ts->allctr[i]);
        }
    }
    // The bound is inclusive: with 4 schedulers the sections run from 0 to 4, five in all.
    for (int i = 0; i <= qrts_no_schedulers; i++) {
        qrts_print(to, arg, "=allocator:mseg_alloc[%d]\n", i);
        qrts_mseg_info(i, to, arg, 0, 0, nullptr, nullptr);
    }
    // qrts_mmap_info needs a place for its figures. Called without hpp it reads them afresh, so
    // one struct can serve both mappers in turn.
    QrtsMmapStats stats;
    qrts_print(to, arg, "=allocator:qrts_mmap.default_mmap\n");
    qrts_mmap_info(&qrts_dflt_mmapper, to, arg, nullptr, nullptr, &stats);
    qrts_print(to, arg, "=allocator:qrts_mmap.literal_mmap\n");
    qrts_mmap_info(&qrts_literal_mmapper, to, arg, nullptr, nullptr, &stats);
    qrts_print(to, arg, "=allocator:alloc_util\n");
    qrts_alcu_au_info_options(to, arg, nullptr, nullptr);
    qrts_print(to, arg, "=allocator:instr\n");
}

Term qrts_alloc_set_dyn_param(process* p, Term tuple)
{
    auto badarg = [&] {
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    };
    if (!is_tuple_arity(tuple, 3))
        return badarg();
    Term* tp = tuple_val(tuple);
    Term name = tp[1], param = tp[2], value = tp[3];
    if (!is_atom(name) || !is_atom(param))
        return badarg();
    int a = 0;
    // 0 stands for not found, as allocator numbers start at 1; a match makes a nonzero, which also
    // ends the loop.
    for (int i = QRTS_ALC_A_SYS_ALLOC; i < QRTS_ALC_A_COUNT && !a; i++)
        if (name == qrts_alcu_alloc_name_atom(i))
            a = i;
    if (!a)
        return badarg();
    const QrtsAllctrInfo* info = &qrts_allctrs_info[a];
    // This is tested before the value is read, so a known allocator with a parameter other than
    // sbct gives notsup even when the value is not a number.
    if (!info->enabled || !info->alloc_util || param != am_sbct)
        return am_notsup;
    UWord v;
    if (!term_to_UWord(value, &v))
        return badarg();
    QrtsAllctr* one = nullptr;
    QrtsAllctr** all;
    // For an unthreaded kind all points at one, so one has to stay in scope for as long as all is
    // read.
    int n = instances_of(a, &one, &all);
    int accepted = 0;
    // Every instance is tried, also after one has accepted. ok therefore means that at least one
    // took the value; a later refusal does not set the earlier ones back.
    for (int i = 0; i < n; i++)
        if (all[i] && all[i]->try_set_dyn_param(all[i], QRTS_ALCU_DYN_SBCT, v))
            accepted = 1;
    return accepted ? am_ok : am_notsup;
}
