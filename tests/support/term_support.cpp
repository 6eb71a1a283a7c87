#include "tests/support/term_support.h"

#include "drux/qrts_term_offheap.h"

TestProcess::TestProcess(Uint heap_size) : heap_words(heap_size)
{
    p.fvalue = NIL;
    if (heap_size) {
        p.heap = heap_words.data();
        p.htop = p.heap;
        p.stop = p.heap + heap_size;
    }
}

TestProcess::~TestProcess()
{
    qrts_cleanup_offheap(&p.off_heap);
    free_message_buffer(p.heap_frags);
}

std::vector<Term> test_list_to_vector(Term list)
{
    std::vector<Term> v;
    for (; is_list(list); list = CDR(list_val(list)))
        v.push_back(CAR(list_val(list)));
    return v;
}
