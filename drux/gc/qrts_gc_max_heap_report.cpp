// The error-logger report of a process whose collection passes its
// max_heap_size: who it is, its limit and size, and its collection
// statistics and stack trace as they stand.
#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_gc_deps.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_term_build.h"

// An unsigned integer, small or big, built through the factory.
static Term factory_uint(QrtsHeapFactory* factory, Uint value)
{
    Uint words = 0;
    qrts_bld_uint(nullptr, &words, value);
    Term* hp = qrts_reserve_heap(factory, words);
    Term t = qrts_bld_uint(&hp, nullptr, value);
    factory->hp = hp;
    return t;
}

void qrts_gc_report_max_heap_size(process* p, Uint total, Uint extra_young, Uint extra_old)
{
    if (!((p->max_heap_size & 7) & QRTS_H_MAX_FLAG_ERROR_LOGGER))
        return;

    // Everything is built in a temporary area: the logger copies its
    // arguments, and the process's heap is in the middle of a collection.
    Term buffer[128];
    QrtsHeapFactory factory;
    qrts_factory_tmp_init(&factory, buffer, sizeof buffer / sizeof buffer[0], QRTS_ALC_T_TMP);

    Uint info_words = 0;
    qrts_process_gc_info(p, &info_words, nullptr, extra_young, extra_old);
    Term* hp = qrts_reserve_heap(&factory, info_words);
    Term gc_info = qrts_process_gc_info(p, nullptr, &hp, extra_young, extra_old);
    factory.hp = hp;

    Term stacktrace = qrts_build_stacktrace(&factory, p, qrts_backtrace_depth, false);

    const bool alive = qrts_this_node && qrts_this_node->sysname != am_nonode_at_nohost;
    DsBuf* ds = qrts_create_logger_dsbuf();
    qrts_dsprintf(ds, "     Process:            ~p ");
    if (alive)
        qrts_dsprintf(ds, "on node ~p");
    qrts_dsprintf(ds, "~n     Context:            maximum heap size reached~n");
    qrts_dsprintf(ds, "     Max Heap Size:      ~p~n");
    qrts_dsprintf(ds, "     Total Heap Size:    ~p~n");
    qrts_dsprintf(ds, "     Kill:               ~p~n");
    qrts_dsprintf(ds, "     Error Logger:       ~p~n");
    qrts_dsprintf(ds, "     Message Queue Len:  ~p~n");
    qrts_dsprintf(ds, "     GC Info:            ~p~n");
    qrts_dsprintf(ds, "     Stacktrace:         ~p~n");

    const Term kill = ((p->max_heap_size & 7) & QRTS_H_MAX_FLAG_KILL) ? am_true : am_false;
    Term values[] = {p->id,
                     alive ? qrts_this_node->sysname : THE_NON_VALUE,
                     factory_uint(&factory, p->max_heap_size >> 3),
                     factory_uint(&factory, total),
                     kill,
                     am_true,
                     factory_uint(&factory, (Uint)p->priv_queues.msgq_len),
                     gc_info,
                     stacktrace};
    const int n = sizeof values / sizeof values[0];
    hp = qrts_reserve_heap(&factory, 2 * n);
    Term args = NIL;
    for (int i = n; i-- > 0;) {
        if (values[i] == THE_NON_VALUE)
            continue;
        args = CONS(hp, values[i], args);
        hp += 2;
    }
    factory.hp = hp;

    qrts_send_error_term_to_logger(p->group_leader, ds, args);
    qrts_factory_close(&factory);
}
