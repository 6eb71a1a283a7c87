// The "=qts:" sections of every table, for crash dumps and the break menu.
// Reads the tables without locks: the system is stopped meanwhile.
#include "drux/db/qrts_db.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/thr/qrts_sched_counts.h"
#include "drux/tracing/qrts_crash_dump_writer.h"

static Term type_name(Uint32 status)
{
    if (status & DB_BAG)
        return am_bag;
    if (status & DB_DUPLICATE_BAG)
        return am_duplicate_bag;
    if (status & DB_ORDERED_TYPES)
        return am_ordered_set;
    return am_set;
}

static Term protection_name(Uint32 type_flags)
{
    if (type_flags & DB_PRIVATE)
        return am_private;
    if (type_flags & DB_PUBLIC)
        return am_public;
    return am_protected;
}

static void print_table(PrintTarget to, void* arg, DbTable* tb)
{
    qrts_print(to, arg, "=qts:%T\n", tb->owner);
    qrts_print(to, arg, "Slot: %bpu\n", (UWord)tb);
    if (tb->type_flags & DB_NAMED_TABLE)
        qrts_print(to, arg, "Table: %T\n", tb->name);
    else
        qrts_print(to, arg, "Table: #Ref<%bpX>\n", (UWord)tb);
    qrts_print(to, arg, "Name: %T\n", tb->name);
    qrts_print(to, arg, "Objects: %d\n", (int)qrts_flxctr_read_approx(&tb->counters, DB_COUNTER_OBJECTS));
    qrts_print(to, arg, "Words: %bpu\n",
               (UWord)((qrts_flxctr_read_approx(&tb->counters, DB_COUNTER_MEMORY) + 7) / 8));
    qrts_print(to, arg, "Type: %T\n", type_name(tb->type_flags));
    qrts_print(to, arg, "Protection: %T\n", protection_name(tb->type_flags));
    qrts_print(to, arg, "Compressed: %T\n", tb->compressed ? am_true : am_false);
    qrts_print(to, arg, "Write Concurrency: %T\n", (tb->type_flags & DB_WRITE_CONCURRENCY) ? am_true : am_false);
    qrts_print(to, arg, "Read Concurrency: %T\n", (tb->type_flags & DB_READ_CONCURRENCY) ? am_true : am_false);
}

void qrts_db_info(PrintTarget to, void* arg)
{
    for (int i = 0; i < qrts_no_schedulers; i++) {
        DbTable* first = qrts_aligned_scheduler_data[i].qts.tables;
        if (!first)
            continue;
        DbTable* tb = first;
        do {
            if (!(tb->status & DB_DELETING))
                print_table(to, arg, tb);
            tb = tb->sched_next;
        } while (tb != first);
    }
}
