// Work stacks and the work queue: they start on the caller's array, grow by
// the documented rule into allocated memory, keep their contents in order
// across growth, and go back to nothing allocated when destroyed (the leak
// checker of the sanitizer builds watches the last part).
#include <gtest/gtest.h>

#include "drux/term/qrts_stacks.h"

TEST(QStack, GrowsByTheRule)
{
    struct Case {
        Uint need;
        Uint capacity;
    } cases[] = {{1, 32}, {15, 32}, {16, 48}, {40, 64}, {100, 128}};
    for (const Case& c : cases) {
        Term array[QSTACK_DEFAULT_SIZE];
        QStack s = qstack_on(array);
        for (int i = 0; i < 16; i++)
            qstack_push(&s, make_small(i));
        qstack_reserve(&s, c.need);
        EXPECT_EQ(qstack_capacity(&s), c.capacity) << "need " << c.need;
        EXPECT_NE(s.start, array);
        EXPECT_EQ(qstack_count(&s), 16u);
        qstack_destroy(&s);
    }
}

TEST(QStack, GrowsPastItsArrayAndBack)
{
    Term array[QSTACK_DEFAULT_SIZE];
    QStack s = qstack_on(array);
    for (int i = 0; i < 16; i++)
        qstack_push(&s, make_small(i));
    EXPECT_EQ(s.start, array) << "16 entries fit the array";
    for (int i = 16; i < 1000; i++)
        qstack_push(&s, make_small(i));
    EXPECT_NE(s.start, array);
    for (int i = 999; i >= 0; i--)
        ASSERT_EQ(qstack_pop(&s), make_small(i));
    EXPECT_TRUE(qstack_is_empty(&s));
    qstack_destroy(&s);
}

TEST(QStack, ReallocatesOnceGrown)
{
    Term array[QSTACK_DEFAULT_SIZE];
    WStack s = qstack_on(array, QRTS_ALC_T_TMP);
    qmb_grow_wstack(&s, 1);
    for (Uint i = 0; i < 32; i++)
        qstack_push(&s, i);
    qstack_push(&s, 32);  // grows the allocated block again
    EXPECT_EQ(qstack_capacity(&s), 64u);
    for (Uint i = 33; i-- > 0;)
        ASSERT_EQ(qstack_pop(&s), i);
    qstack_destroy(&s);
}

TEST(PStack, RecordsSurviveGrowthInOrder)
{
    struct Rec {
        Uint a;
        Uint32 b;
        Term c;
    };
    Rec array[4];
    PStack s = pstack_on(array);
    EXPECT_TRUE(pstack_is_empty(&s));
    for (Uint i = 0; i < 100; i++) {
        Rec* r = pstack_push<Rec>(&s, array);
        *r = Rec{i, (Uint32)(i * 3), make_small((Sint)i)};
    }
    EXPECT_NE(s.start, (byte*)array);
    for (Uint i = 100; i-- > 0;) {
        Rec* r = pstack_pop<Rec>(&s);
        ASSERT_EQ(r->a, i);
        ASSERT_EQ(r->b, i * 3);
        ASSERT_EQ(r->c, make_small((Sint)i));
    }
    EXPECT_TRUE(pstack_is_empty(&s));
    pstack_destroy(&s, array);
}

TEST(QQueue, KeepsOrderWhenGrowingAcrossTheWrap)
{
    Term array[QQUEUE_DEFAULT_SIZE];
    QQueue q = qqueue_on(array);
    EXPECT_TRUE(qqueue_is_empty(&q));
    // Move front into the middle of the array, then fill it so that the
    // entries wrap around its end before the queue grows.
    Sint next_in = 0, next_out = 0;
    for (int i = 0; i < 10; i++)
        qqueue_enqueue(&q, array, make_small(next_in++));
    for (int i = 0; i < 7; i++)
        ASSERT_EQ(qqueue_dequeue(&q), make_small(next_out++));
    for (int i = 0; i < 13; i++)
        qqueue_enqueue(&q, array, make_small(next_in++));
    EXPECT_EQ(q.start, array) << "16 entries fit";
    EXPECT_FALSE(qqueue_is_empty(&q));
    for (int i = 0; i < 100; i++)
        qqueue_enqueue(&q, array, make_small(next_in++));
    EXPECT_NE(q.start, array);
    while (!qqueue_is_empty(&q))
        ASSERT_EQ(qqueue_dequeue(&q), make_small(next_out++));
    EXPECT_EQ(next_out, next_in);
    qqueue_destroy(&q, array);
}
