// The yielding-code driver, through a built-in function that sorts the small
// integers of a tuple with the yielding sort: rounds of trapping and
// resuming give the one-shot result whatever the reductions per round, the
// trap state belongs to the process and built-in function that made it, and
// an abandoned state is destroyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "drux/bif/qrts_bif.h"
#include "drux/bits/qrts_binary.h"
#include "drux/code/drux_shared_code.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_yield.h"
#include "drux/term/qrts_ysort.h"
#include "tests/support/bif_trap_support.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/term_support.h"

namespace {

const Uint SORT_BIF = 17, OTHER_BIF = 18;

// The calling thread is a scheduler with a register block; the trap
// continues at a code address of the test's.
class YieldDriver : public ::testing::Test {
protected:
    YieldDriver() { drux_shared_code.bif_export_trap = test_export_trap_code; }
    ~YieldDriver() override { drux_shared_code.bif_export_trap = nullptr; }
    TestScheduler sched{1};
};

int by_value(const void* a, const void* b)
{
    Sint x = signed_val(*(const Term*)a), y = signed_val(*(const Term*)b);
    return (x > y) - (x < y);
}

// The yielding body of the test built-in function: copies the tuple's
// elements, sorts them with the yielding sort, and returns them as a list.
struct SortJob {
    process* p;
    Term* elements;
    size_t n;
    void* sort_state;
    QrtsYieldFreeFn free;
    void* alloc_ctx;
};

int jobs_destroyed = 0;

Term sort_job_finish(SortJob* job)
{
    Term* hp = qrts_halloc(job->p, 2 * job->n, 0);
    Term list = qrts_bld_list(&hp, nullptr, (Sint)job->n, job->elements);
    job->free(job->elements, job->alloc_ctx);
    job->free(job, job->alloc_ctx);
    return list;
}

Term sort_yielding(Sint* budget, void** state, void* extra, QrtsYieldAllocFn alloc, QrtsYieldFreeFn free,
                   void* alloc_ctx, size_t frame_size, void* frame, process* p, Term* args)
{
    Term tuple = args[0];
    size_t n = arityval(boxed_header(tuple));
    SortJob* job = (SortJob*)alloc(sizeof(SortJob), alloc_ctx);
    *job = SortJob{p, (Term*)alloc((n ? n : 1) * sizeof(Term), alloc_ctx), n, nullptr, free, alloc_ctx};
    for (size_t i = 0; i < n; i++)
        job->elements[i] = tuple_val(tuple)[1 + i];
    qrts_qsort_vyl_gen_yielding(budget, &job->sort_state, nullptr, alloc, free, alloc_ctx, 0, nullptr, job->elements,
                                n, sizeof(Term), by_value);
    if (job->sort_state) {
        *state = job;
        return THE_NON_VALUE;
    }
    return sort_job_finish(job);
}

// A hook that runs inside a resume, to try a nested resume of the same state.
Term (*inside_resume)(void) = nullptr;
Term nested_result = 0;

Term sort_continue(Sint* budget, void** state, void* extra)
{
    SortJob* job = (SortJob*)*state;
    if (inside_resume)
        nested_result = inside_resume();
    qrts_qsort_vyl_gen_continue(budget, &job->sort_state, nullptr);
    if (job->sort_state)
        return THE_NON_VALUE;
    *state = nullptr;
    return sort_job_finish(job);
}

void sort_destroy(void* state)
{
    SortJob* job = (SortJob*)state;
    if (job->sort_state)
        qrts_qsort_vyl_gen_destroy(job->sort_state);
    job->free(job->elements, job->alloc_ctx);
    job->free(job, job->alloc_ctx);
    jobs_destroyed++;
}

Uint iterations_per_red = 1;

Term call_sort_bif(process* p, Term* args, Uint bif_index = SORT_BIF)
{
    return qrts_vyl_trap_driver(p, args, 1, iterations_per_red, QRTS_ALC_T_TMP, 0, bif_index, sort_continue,
                                sort_destroy, sort_yielding);
}

// A tuple of n small integers in the test's own words.
struct Input {
    std::vector<Term> words;
    std::vector<Sint> values;
    Term tuple;
    explicit Input(size_t n, unsigned seed)
    {
        std::mt19937 rnd(seed);
        words.resize(n + 1);
        words[0] = make_arityval(n);
        for (size_t i = 0; i < n; i++) {
            values.push_back((Sint)(rnd() % 1000) - 500);
            words[1 + i] = make_small(values.back());
        }
        tuple = make_boxed(words.data());
        std::sort(values.begin(), values.end());
    }
};

std::vector<Sint> list_values(Term list)
{
    std::vector<Sint> v;
    for (Term t : test_list_to_vector(list))
        v.push_back(signed_val(t));
    return v;
}

// Calls the built-in function round after round, as the scheduler would with
// a fresh slice of reductions each time, until it returns. Returns the result
// and counts the rounds.
Term run_to_end(process* p, Term first_arg, Sint32 reds_per_round, int* rounds)
{
    Term args[1] = {first_arg};
    *rounds = 0;
    for (;;) {
        p->reds_left = reds_per_round;
        p->fail_reason = 0;
        Term r = call_sort_bif(p, args);
        ++*rounds;
        if (r != THE_NON_VALUE || p->fail_reason != QRTS_FREASON_TRAP)
            return r;
        Trap trap = trap_of(p);
        EXPECT_EQ(trap.row, (int)SORT_BIF);
        EXPECT_EQ(trap.args.size(), 1u);
        EXPECT_TRUE(p->flags & F_DISABLE_GC);
        args[0] = trap.args[0];
    }
}

TEST_F(YieldDriver, RoundsGiveTheOneShotResultForEveryBudget)
{
    Input in(600, 1);
    for (Sint32 reds : {1, 2, 5, 40, 333, 100000}) {
        SCOPED_TRACE(reds);
        TestProcess tp(64);
        tp.p.id = make_internal_pid_data(1);
        int rounds;
        Term r = run_to_end(&tp.p, in.tuple, reds, &rounds);
        ASSERT_NE(r, THE_NON_VALUE);
        EXPECT_EQ(list_values(r), in.values);
        EXPECT_FALSE(tp.p.flags & F_DISABLE_GC);
        if (reds < 1000) {
            EXPECT_GT(rounds, 1);
        } else {
            EXPECT_EQ(rounds, 1);
            EXPECT_EQ(tp.p.off_heap.first, nullptr);  // no trap state was made
        }
    }
}

TEST_F(YieldDriver, ChargesTheWorkToTheReductions)
{
    // Ten elements: a selection sort of 2 * 10 * 4 units.
    Input in(10, 2);
    TestProcess tp(64);
    Term args[1] = {in.tuple};
    tp.p.reds_left = 1000;
    iterations_per_red = 1;
    ASSERT_NE(call_sort_bif(&tp.p, args), THE_NON_VALUE);
    EXPECT_EQ(tp.p.reds_left, 1000 - 80);

    iterations_per_red = 4;  // four units per reduction
    tp.p.reds_left = 1000;
    ASSERT_NE(call_sort_bif(&tp.p, args), THE_NON_VALUE);
    EXPECT_EQ(tp.p.reds_left, 1000 - 20);
    iterations_per_red = 1;

    // Never below 0: one reduction, and a selection sort that costs 80.
    tp.p.reds_left = 1;
    ASSERT_NE(call_sort_bif(&tp.p, args), THE_NON_VALUE);
    EXPECT_EQ(tp.p.reds_left, 0);
}

TEST_F(YieldDriver, TheTrapStateLivesOnTheProcessHeap)
{
    Input in(300, 3);
    TestProcess tp(64);
    tp.p.id = make_internal_pid_data(1);
    Term* htop = tp.p.htop;
    Term args[1] = {in.tuple};
    tp.p.reds_left = 10;
    ASSERT_EQ(call_sort_bif(&tp.p, args), THE_NON_VALUE);
    Trap trap = trap_of(&tp.p);
    ASSERT_EQ(trap.row, (int)SORT_BIF);
    Term ref = trap.args[0];
    ASSERT_TRUE(is_internal_magic_ref(ref));
    EXPECT_EQ(boxed_val(ref), htop);
    EXPECT_EQ(tp.p.off_heap.first, (QrtsOffHeapHeader*)htop);
    MagicBinary* mb = qrts_magic_ref_binary(ref);
    EXPECT_EQ(mb->refc.load(), 1);
    EXPECT_EQ(tp.p.off_heap.overhead, mb->orig_size / sizeof(Uint));
}

// A trap state can be resumed only by its process, through its built-in
// function, once per yield; a refused resume fails with badarg and leaves the
// state to its owner.
TEST_F(YieldDriver, ForeignAndSecondResumesAreRefused)
{
    Input in(400, 4);
    TestProcess owner(64), other(64);
    owner.p.id = make_internal_pid_data(1);
    other.p.id = make_internal_pid_data(2);

    Term args[1] = {in.tuple};
    owner.p.reds_left = 10;
    ASSERT_EQ(call_sort_bif(&owner.p, args), THE_NON_VALUE);
    Term ref = trap_of(&owner.p).args.at(0);

    Term resume[1] = {ref};
    other.p.reds_left = 100000;
    other.p.fail_reason = 0;
    EXPECT_EQ(call_sort_bif(&other.p, resume), THE_NON_VALUE);
    EXPECT_EQ(other.p.fail_reason, (Uint)QRTS_FREASON_BADARG);

    owner.p.reds_left = 100000;
    owner.p.fail_reason = 0;
    EXPECT_EQ(call_sort_bif(&owner.p, resume, OTHER_BIF), THE_NON_VALUE);
    EXPECT_EQ(owner.p.fail_reason, (Uint)QRTS_FREASON_BADARG);

    // A resume started inside a resume of the same yield is refused.
    static process* nested_p;
    static Term nested_ref;
    nested_p = &owner.p;
    nested_ref = ref;
    inside_resume = [] {
        Term a[1] = {nested_ref};
        Term r = call_sort_bif(nested_p, a);
        inside_resume = nullptr;
        return r == THE_NON_VALUE && nested_p->fail_reason == QRTS_FREASON_BADARG ? am_badarg : r;
    };
    owner.p.reds_left = 20;
    ASSERT_EQ(call_sort_bif(&owner.p, resume), THE_NON_VALUE);
    ASSERT_EQ(owner.p.fail_reason, (Uint)QRTS_FREASON_TRAP);
    EXPECT_EQ(nested_result, am_badarg);

    // The owner finishes the run...
    int rounds;
    Term r = run_to_end(&owner.p, ref, 100000, &rounds);
    ASSERT_NE(r, THE_NON_VALUE);
    EXPECT_EQ(list_values(r), in.values);

    // ...after which the reference resumes nothing.
    owner.p.fail_reason = 0;
    EXPECT_EQ(call_sort_bif(&owner.p, resume), THE_NON_VALUE);
    EXPECT_EQ(owner.p.fail_reason, (Uint)QRTS_FREASON_BADARG);
}

TEST_F(YieldDriver, AnAbandonedStateIsDestroyed)
{
    Input in(500, 5);
    int before = jobs_destroyed;
    {
        TestProcess tp(64);
        tp.p.id = make_internal_pid_data(3);
        Term args[1] = {in.tuple};
        tp.p.reds_left = 10;
        ASSERT_EQ(call_sort_bif(&tp.p, args), THE_NON_VALUE);
        EXPECT_EQ(jobs_destroyed, before);
    }  // the process goes, and its off-heap list with it
    EXPECT_EQ(jobs_destroyed, before + 1);
}

}  // namespace
