// Heap factories: growing by fragments, closing, trimming and undoing in
// each mode; undo restores the process exactly, including the counts its
// off-heap objects held.
#include <gtest/gtest.h>

#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_message_factory.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_term_build.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_support.h"

namespace {

const Uint32 RUNNING_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING;

struct HeapFactoryTest : testing::Test {
    static void SetUpTestSuite() { drux_test_init_process_table(); }

    NodeEntry* node = nullptr;
    TestHeap heap{16};
    Term remote_pid = NIL;
    Term src = NIL;  // {ok, RemotePid}: 3 + 4 words and one off-heap object

    void SetUp() override
    {
        node = qrts_find_or_insert_node(qrts_atom_put((const byte*)"f@h", 3, QRTS_ATOM_ENC_LATIN1, 1), 3);
        Term* ep = heap.take(EXTERNAL_PID_SIZE);
        ep[0] = EXTERNAL_PID_HEADER;
        ((ExternalThing*)ep)->node = node;
        ((ExternalThing*)ep)->next = nullptr;
        ((ExternalThing*)ep)->data[0] = 11;
        remote_pid = make_boxed(ep);
        src = heap.tuple({am_ok, remote_pid});
    }
    void TearDown() override { qrts_deref_node_entry(node); }

    Sint64 node_refs() { return node->refc.load(); }

    // Copies src through the factory.
    Term build(QrtsHeapFactory* f)
    {
        Uint sz = size_object(src);
        Term* hp = qrts_reserve_heap(f, sz);
        Term t = copy_struct(src, sz, &hp, f->off_heap);
        f->hp = hp;
        EXPECT_TRUE(qrts_eq(t, src));
        return t;
    }
};

// Undo of a process-heap factory that grew out of the heap restores the
// heap top, the fragment list, the newest fragment's used size and the
// off-heap list exactly, and gives back the counts its copies took.
TEST_F(HeapFactoryTest, ProcessUndoRestoresEverything)
{
    process* p = drux_test_spawn_receiver(RUNNING_ACTIVE, 20);
    p->htop += 5;
    Term* old_htop = p->htop;
    Term* frag_words = qrts_heap_alloc(p, 3, 10);  // a fragment with room left
    (void)frag_words;
    HeapFragment* old_frags = p->heap_frags;
    Uint old_frag_words = p->heap_frag_words;
    OffHeap old_off_heap = p->off_heap;
    Sint64 refs = node_refs();

    QrtsHeapFactory f;
    qrts_factory_proc_init(&f, p);
    EXPECT_EQ(p->htop, p->stop - QRTS_HEAP_TOP_RESERVE);
    for (int i = 0; i < 6; i++)
        build(&f);  // 42 words: the heap, the old fragment's room, new fragments
    EXPECT_NE(p->heap_frags, old_frags);
    EXPECT_EQ(node_refs(), refs + 6);
    qrts_factory_undo(&f);

    EXPECT_EQ(f.mode, QRTS_HEAP_FACTORY_CLOSED);
    EXPECT_EQ(p->htop, old_htop);
    EXPECT_EQ(p->heap_frags, old_frags);
    EXPECT_EQ(p->heap_frags->used_size, 3u);
    EXPECT_EQ(p->heap_frag_words, old_frag_words);
    EXPECT_EQ(p->off_heap.first, old_off_heap.first);
    EXPECT_EQ(p->off_heap.overhead, old_off_heap.overhead);
    EXPECT_EQ(node_refs(), refs);
    drux_test_unspawn_receiver(p);
}

// Closing a process-heap factory gives back the unused rest.
TEST_F(HeapFactoryTest, ProcessCloseGivesBackTheRest)
{
    process* p = drux_test_spawn_receiver(RUNNING_ACTIVE, 40);
    Term* htop = p->htop;
    QrtsHeapFactory f;
    qrts_factory_proc_init(&f, p);
    Term t = build(&f);
    qrts_factory_close(&f);
    EXPECT_EQ(p->htop, htop + 7);
    EXPECT_EQ(boxed_val(t), htop);
    EXPECT_EQ(p->heap_frags, nullptr);
    drux_test_unspawn_receiver(p);
}

// A reservation of exactly the words left does not grow; one more word
// does, with 200 words of slack.
TEST_F(HeapFactoryTest, ExactReservationDoesNotGrow)
{
    HeapFragment* hf = new_message_buffer(7);
    QrtsHeapFactory f;
    qrts_factory_heap_frag_init(&f, hf);
    Term* hp = qrts_reserve_heap(&f, 7);
    EXPECT_EQ(hp, hf->mem);
    EXPECT_EQ(f.factory_frags, hf);
    build(&f);
    hp = qrts_reserve_heap(&f, 1);
    ASSERT_NE(f.factory_frags, hf);
    EXPECT_EQ(f.factory_frags->next, hf);
    EXPECT_EQ(f.factory_frags->alloc_size, 201u);
    EXPECT_EQ(hf->used_size, 7u);
    *hp = am_ok;
    f.hp = hp + 1;
    qrts_factory_close(&f);
    EXPECT_EQ(f.factory_frags->used_size, 1u);
    free_message_buffer(f.factory_frags);
}

// Trimming: an unused fragment goes, an unused combined message becomes a
// bare message reference, a partly used one shrinks to what was used with
// its term rebased.
TEST_F(HeapFactoryTest, Trim)
{
    QrtsHeapFactory f;
    qrts_factory_heap_frag_init(&f, new_message_buffer(50));
    qrts_factory_trim_and_close(&f, nullptr, 0);
    EXPECT_EQ(f.factory_frags, nullptr);

    qmb_mesg* m = qrts_factory_message_create(&f, nullptr, nullptr, 30);
    EXPECT_EQ(m->data, QRTS_MSG_DATA_INLINE);
    qrts_factory_trim_and_close(&f, nullptr, 0);
    EXPECT_EQ(f.message->data, QRTS_MSG_DATA_NONE);
    qrts_free_message(f.message);

    qrts_factory_message_create(&f, nullptr, nullptr, 300);
    Term roots[1] = {build(&f)};
    qrts_factory_trim_and_close(&f, roots, 1);
    m = f.message;
    EXPECT_EQ(qrts_msg_inline_frag(m)->alloc_size, 7u);
    EXPECT_EQ(boxed_val(roots[0]), qrts_msg_inline_frag(m)->mem);
    EXPECT_TRUE(qrts_eq(roots[0], src));
    qrts_free_message(m);
}

// A message factory that outgrows its message links the added fragments
// behind the inline one; undo frees the message with everything.
TEST_F(HeapFactoryTest, MessageGrowsAndUndoes)
{
    Sint64 refs = node_refs();
    for (bool undo : {false, true}) {
        QrtsHeapFactory f;
        qmb_mesg* m = qrts_factory_message_create(&f, nullptr, nullptr, 8);
        build(&f);
        build(&f);  // 14 words: a fragment is added
        if (undo) {
            qrts_factory_undo(&f);  // frees the message
        } else {
            qrts_factory_close(&f);
            HeapFragment* inl = qrts_msg_inline_frag(m);
            EXPECT_EQ(inl->used_size, 7u);
            ASSERT_NE(inl->next, nullptr);
            EXPECT_EQ(inl->next->used_size, 7u);
            EXPECT_EQ(node_refs(), refs + 2);
            qrts_free_message(m);
        }
        EXPECT_EQ(node_refs(), refs);
    }
}

// Closing a temporary factory releases everything it built beyond the
// caller's buffer.
TEST_F(HeapFactoryTest, TemporaryCloseReleases)
{
    Sint64 refs = node_refs();
    Term buffer[4];
    QrtsHeapFactory f;
    qrts_factory_tmp_init(&f, buffer, 4, QRTS_ALC_T_TMP);
    for (int i = 0; i < 40; i++)
        build(&f);
    EXPECT_EQ(node_refs(), refs + 40);
    qrts_factory_close(&f);
    EXPECT_EQ(f.factory_frags, nullptr);
    EXPECT_EQ(node_refs(), refs);
}

}  // namespace
