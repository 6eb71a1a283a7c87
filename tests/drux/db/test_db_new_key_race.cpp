// Four processes on four schedulers insert the same keys of a table with
// write concurrency at once, while taking keys out again, so that a key is
// often new to several of them at the same moment and the table keeps
// growing and shrinking under them. Whatever the interleaving, no object is
// lost or doubled (a set holds one object per key, a bag no equal objects)
// and no node is left over: the object count, the objects found and the
// stored blocks agree, and insert_new answers true exactly once per object
// it added. One child process per table kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "tests/drux/db/db_engine_support.h"
#include "tests/support/live_blocks.h"
#include "tests/support/thr_progress_support.h"

namespace {

const int WORKERS = 4;
const int KEYS = 512;
const int OPS = DRUX_TEST_EMULATED ? 1500 : 8000;  // per worker
const int OPS_PER_SLICE = 50;
Term TABLE;  // the table's name

// The kinds of table raced, and how objects go in.
struct NewKeyCase {
    const char* name;
    Term type;
    bool compressed;
    bool insert_new;
};
const NewKeyCase CASES[] = {
    {"set", am_set, false, false},
    {"set, insert_new", am_set, false, true},
    {"compressed set, insert_new", am_set, true, true},
    {"bag", am_bag, false, false},
    {"duplicate_bag", am_duplicate_bag, false, false},
};
const NewKeyCase* the_case;

// Set before the processes run, read by their bodies.
DbEngineProcs procs;

std::atomic<int> failures{0};
std::atomic<long> added{0};    // objects insert_new answered true for, inserts into a duplicate_bag
std::atomic<long> removed{0};  // objects taken out
int next_op[WORKERS];
// The stored objects' blocks: each object is one block of its own here.
DruxTestLiveBlocks* blocks;

const auto call = db_engine_call;
const auto tuple2 = db_engine_tuple2;

void check(bool ok)
{
    if (!ok)
        failures++;
}

Sint list_length(Term list)
{
    Sint n = 0;
    for (; is_list(list); list = CDR(list_val(list)))
        n++;
    return is_nil(list) ? n : -1;
}

// Op i of worker w: the even ones put {K, w} in, every worker walking the
// keys in the same order; the odd ones take out another key.
void worker_op(process* p, int w, int i)
{
    if (i % 2 == 0) {
        Term obj = tuple2(p, make_small(i / 2 % KEYS), make_small(w));
        Term r = call(p, the_case->insert_new ? qts_insert_new_2 : qts_insert_2, {TABLE, obj});
        check(r == am_true || (the_case->insert_new && r == am_false));
        if ((the_case->insert_new && r == am_true) || the_case->type == am_duplicate_bag)
            added++;
    } else {
        Sint n = list_length(call(p, qts_take_2, {TABLE, make_small((i * 7 + w) % KEYS)}));
        check(n >= 0);
        removed += n;
    }
}

// What the checker finds: every key's objects, their count against the
// table's and the blocks alive, and for the counted cases against what went
// in and out.
bool table_agrees(process* p)
{
    Sint found = 0;
    for (int k = 0; k < KEYS; k++) {
        p->htop = p->heap;
        Term objs = call(p, qts_lookup_2, {TABLE, make_small(k)});
        Sint n = list_length(objs);
        if (n < 0 || (the_case->type == am_set && n > 1))
            return false;
        if (the_case->type == am_bag)
            for (Term a = objs; is_list(a); a = CDR(list_val(a)))
                for (Term b = CDR(list_val(a)); is_list(b); b = CDR(list_val(b)))
                    if (qrts_eq(CAR(list_val(a)), CAR(list_val(b))))
                        return false;
        found += n;
    }
    Uint freason;
    DbTable* tb = db_find_table(p, TABLE, DB_ACCESS_READ, DB_LOCK_READ, 0, &freason);
    if (!tb)
        return false;
    Sint objects = qrts_flxctr_read_approx(&tb->counters, DB_COUNTER_OBJECTS);
    db_table_unlock(tb, DB_LOCK_READ);
    bool counted = the_case->insert_new || the_case->type == am_duplicate_bag;
    if (objects != found || blocks->live() != objects || (counted && added - removed != objects)) {
        fprintf(stderr, "%s: objects %ld found %ld blocks %ld added %ld removed %ld\n", the_case->name,
                (long)objects, (long)found, blocks->live(), added.load(), removed.load());
        return false;
    }
    return true;
}

int body(process* p)
{
    p->htop = p->heap;
    if (p == procs.creator) {
        Term wc = tuple2(p, am_write_concurrency, am_true);
        Term opts = the_case->compressed ? db_engine_list(p, {the_case->type, am_public, am_named_table, wc, am_compressed})
                                         : db_engine_list(p, {the_case->type, am_public, am_named_table, wc});
        check(call(p, qts_new_2, {TABLE, opts}) == TABLE);
        db_engine_deactivate(p);
        procs.created = true;
        return 10;
    }
    if (p == procs.checker) {
        procs.outcome = table_agrees(p) && failures == 0 ? 1 : -1;
        db_engine_deactivate(p);
        return 10;
    }
    int w = procs.worker_of.at(p);
    int end = std::min(next_op[w] + OPS_PER_SLICE, OPS);
    for (; next_op[w] < end; next_op[w]++) {
        p->htop = p->heap;
        worker_op(p, w, next_op[w]);
    }
    if (next_op[w] == OPS) {
        db_engine_deactivate(p);
        procs.workers_done++;
    }
    return OPS_PER_SLICE;
}

TEST(QtsNewKeyRace, NoObjectLostDoubledOrLeftOver)
{
    for (const NewKeyCase& c : CASES) {
        SCOPED_TRACE(c.name);
        drux_test_in_own_process([&c] {
            the_case = &c;
            TABLE = am_atom_put("qts_new_key_race", 16);
            // Installed before the schedulers start and kept to the process's end:
            // they free table records in their aux work after the run.
            static DruxTestLiveBlocks live({QRTS_ALC_T_DB_TERM});
            blocks = &live;
            db_engine_start(&procs, body, WORKERS, 4096, 4096);
            ASSERT_TRUE(db_engine_run(&procs));
            EXPECT_EQ(procs.outcome.load(), 1);
            EXPECT_EQ(failures.load(), 0);
        });
    }
}

}  // namespace
