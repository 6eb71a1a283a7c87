// What the term-table tests share: the tables brought up on a process table
// of two normal schedulers (so that table locks are taken), the calling
// thread as normal scheduler 1, callers of the qts built-in functions with
// heaps of their own, and dropping one table at once (the tests' callers
// are in no process table, which qts:delete/1 by a non-owner needs).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drux/db/qrts_db.h"
#include "drux/db/qrts_db_bif.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_registers.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"
#include "sys/start/qrts_layers.h"
#include "tests/support/proc_support.h"
#include "tests/support/term_text.h"

// Once per test program, on its main thread: the process table, the terms,
// the tables with `groups` decentralized counter groups; the thread becomes
// normal scheduler 1, with a register block.
inline void db_test_init(int groups = 0)
{
    static bool done = [groups] {
        drux_test_init_process_table();
        test_terms_init();
        alignas(QRTS_SCHED_REGS_ALIGNMENT) static QrtsSchedulerRegisters regs{};
        QrtsSchedulerData* esdp = &qrts_aligned_scheduler_data[0];
        esdp->registers = &regs;
        qrts_set_scheduler_data(esdp);
        qrts_init_tables(3, groups);
        // Fixations record when they began.
        qrts_init_sys_time_sup();
        qrts_init_time(0, QRTS_NO_TIME_WARP_MODE);
        return true;
    }();
    (void)done;
}

// A caller of the built-in functions: a process record with a heap and a
// local pid of its own, not in the process table.
struct DbCaller {
    TestProcess tp;
    process* p;
    explicit DbCaller(Uint number = 1, Uint words = 1 << 16) : tp(words), p(&tp.p)
    {
        p->id = make_internal_pid_data(number << 10);
        p->reds_left = 4000;
    }
    ~DbCaller()
    {
        // The owner list's array of process-specific data.
        if (void* psd = (void*)qthr_atomic_read(&p->proc_data))
            qrts_free(QRTS_ALC_T_PROCESS_SPECIFIC_DATA, psd);
    }
    DbCaller(const DbCaller&) = delete;
    DbCaller& operator=(const DbCaller&) = delete;

    Term T(const std::string& text) { return test_term(p, text); }

    // Calls a built-in function with fresh reductions; THE_NON_VALUE with the
    // failure in p->fail_reason (and the cause in p->fvalue).
    Term call(QrtsBifFunction f, std::vector<Term> args)
    {
        p->fail_reason = 0;
        p->fvalue = NIL;
        p->reds_left = 4000;
        return f(p, args.data(), nullptr);
    }
    Term callt(QrtsBifFunction f, const std::vector<std::string>& args)
    {
        std::vector<Term> terms;
        for (const std::string& a : args)
            terms.push_back(T(a));
        return call(f, terms);
    }
};

// The table of a name or table id.
inline DbTable* db_test_table(Term t)
{
    if (is_atom(t)) {
        Uint freason;
        DbCaller super(1000);
        super.p->flags |= F_TABLE_SUPER_USER;
        DbTable* tb = db_find_table(super.p, t, DB_ACCESS_INFO, DB_LOCK_READ, 0, &freason);
        if (tb)
            db_table_unlock(tb, DB_LOCK_READ);
        return tb;
    }
    Term cause;
    return db_tid_to_table(t, &cause);
}

// A failure with badarg carrying `cause`.
inline ::testing::AssertionResult db_failed_with_cause(process* p, Term result, Term cause)
{
    if (is_value(result))
        return ::testing::AssertionFailure() << "returned " << test_term_text(result);
    if (p->fail_reason != (QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE) || p->fvalue != cause)
        return ::testing::AssertionFailure() << "failed with " << p->fail_reason << " and "
                                             << test_term_text(p->fvalue);
    return ::testing::AssertionSuccess();
}

// Makes a table unreachable and frees it, as deleting it will: its name,
// its gift, its id, its owner's list, its contents, the last reference.
inline void db_test_drop(process* owner, DbTable* tb)
{
    db_table_lock(tb, DB_LOCK_WRITE);
    if (tb->type_flags & DB_NAMED_TABLE)
        db_name_remove(tb, 0);
    db_free_heir_data(tb);
    db_unlink_table(owner, tb);
    db_table_unlock(tb, DB_LOCK_WRITE);
    db_owner_list_remove(owner, tb);
    tb->ops->db_free_empty_table(tb);
    db_table_release(tb);
}

inline Sint db_test_objects(DbTable* tb) { return qrts_flxctr_read_approx(&tb->counters, DB_COUNTER_OBJECTS); }
inline Sint db_test_memory(DbTable* tb) { return qrts_flxctr_read_approx(&tb->counters, DB_COUNTER_MEMORY); }
