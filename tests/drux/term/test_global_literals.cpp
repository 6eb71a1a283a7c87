// The global literal area: the empty tuple, chunk growth, iteration, the
// literal range, and reservations from several threads.
#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_term_build.h"
#include "tests/support/term_support.h"

namespace {

GlobalLiteralChunk* chunk_of(QrtsLiteralArea* area)
{
    return (GlobalLiteralChunk*)((char*)area - offsetof(GlobalLiteralChunk, area));
}

// A tuple of n small integers registered as a global literal.
Term make_global_tuple(Uint arity, Sint first)
{
    QrtsOffHeapHeader** ohp;
    Term* hp = qrts_global_literal_allocate(arity + 1, &ohp);
    hp[0] = make_arityval(arity);
    for (Uint i = 1; i <= arity; i++)
        hp[i] = make_small(first + (Sint)i);
    Term t = make_boxed(hp);
    qrts_global_literal_register(&t);
    return t;
}

}  // namespace

TEST(GlobalLiterals, TheEmptyTuple)
{
    Term t = QRTS_GLOBAL_LIT_EMPTY_TUPLE;
    ASSERT_TRUE(is_tuple(t));
    EXPECT_EQ(boxed_val(t)[0], 0u);
    EXPECT_EQ(boxed_val(t)[1], 0u);
    EXPECT_TRUE(qrts_is_literal(t)) << "global literals lie in the literal range";
    Uint sz = 5;
    EXPECT_EQ(qrts_bld_tuple(nullptr, &sz, 0), t);
    EXPECT_EQ(sz, 5u);
    // Every copy of an empty tuple is the global one and takes no words.
    alignas(8) Term heap_empty[2] = {make_arityval(0), 0};
    Term words[1];
    Term* hp = words;
    EXPECT_EQ(size_object(make_boxed(heap_empty)), 0u);
    EXPECT_EQ(copy_struct_x(make_boxed(heap_empty), 0, &hp, nullptr, nullptr, nullptr), t);
    EXPECT_EQ(size_shared(t), 0u);
}

TEST(GlobalLiterals, ChunksGrowByTheRequestPlus512)
{
    QrtsLiteralArea* first = qrts_global_literal_iterate_area(nullptr);
    // A request larger than what is left starts a new chunk even though the
    // old one still has room.
    Uint left = (Uint)(chunk_of(first)->chunk_end - first->end);
    ASSERT_GT(left, 10u);
    Term big = make_global_tuple(left, 0);  // left + 1 words: one more than fits
    QrtsLiteralArea* second = qrts_global_literal_iterate_area(nullptr);
    ASSERT_NE(second, first);
    EXPECT_EQ(chunk_of(second)->chunk_end - second->start, (Sint)(left + 1 + 512));
    EXPECT_EQ(boxed_val(big), second->start);
    EXPECT_EQ(qrts_global_literal_iterate_area(second), first);
    EXPECT_EQ((Uint)(chunk_of(first)->chunk_end - first->end), left) << "the old chunk's rest stays unused";

    // The next small one comes from the new chunk.
    Term small = make_global_tuple(3, 10);
    EXPECT_EQ(boxed_val(small), second->start + left + 1);
    EXPECT_EQ(qrts_global_literal_iterate_area(nullptr), second);

    // More than the first chunk's size gets a chunk of its own size + 512.
    Term huge = make_global_tuple(70000, 0);
    QrtsLiteralArea* third = qrts_global_literal_iterate_area(nullptr);
    EXPECT_EQ(chunk_of(third)->chunk_end - third->start, 70001 + 512);
    EXPECT_EQ(boxed_val(huge), third->start);

    for (Term t : {big, small, huge})
        EXPECT_TRUE(qrts_is_literal(t));
    EXPECT_EQ(tuple_val(small)[3], make_small(13));

    // Iterating from null visits the chunks newest first and ends with the
    // chunk that holds the empty tuple.
    std::vector<QrtsLiteralArea*> seen;
    for (QrtsLiteralArea* a = qrts_global_literal_iterate_area(nullptr); a; a = qrts_global_literal_iterate_area(a))
        seen.push_back(a);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], third);
    EXPECT_EQ(seen[1], second);
    QrtsLiteralArea* oldest = seen.back();
    EXPECT_EQ(boxed_val(QRTS_GLOBAL_LIT_EMPTY_TUPLE), oldest->start);
}

TEST(GlobalLiterals, ReservationsFromManyThreadsNeverOverlap)
{
    constexpr int threads = 4, per_thread = 200;
    std::vector<std::vector<Term>> made(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([t, &made] {
            for (int i = 0; i < per_thread; i++)
                made[t].push_back(make_global_tuple(1 + (Uint)(i % 7), t * 1000 + i));
        });
    for (auto& t : ts)
        t.join();
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < per_thread; i++) {
            Term x = made[t][i];
            ASSERT_TRUE(qrts_is_literal(x));
            ASSERT_EQ(arityval(boxed_val(x)[0]), 1 + (Uint)(i % 7));
            ASSERT_EQ(tuple_val(x)[1], make_small(t * 1000 + i + 1));
        }
}
