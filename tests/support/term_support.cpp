#include "tests/support/term_support.h"

#include "drux/qrts_alloc.h"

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
    for (HeapFragment* hf = p.heap_frags; hf;) {
        HeapFragment* next = hf->next;
        qrts_free(QRTS_ALC_T_HEAP_FRAG, hf);
        hf = next;
    }
}

std::vector<Term> test_list_to_vector(Term list)
{
    std::vector<Term> v;
    for (; is_list(list); list = CDR(list_val(list)))
        v.push_back(CAR(list_val(list)));
    return v;
}
