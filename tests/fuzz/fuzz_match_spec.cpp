// Fuzz target (libFuzzer): the match-specification compiler over arbitrary
// terms, and the interpreter over what it compiles. The input is a term in
// the external format (safe mode: no new atoms); the first byte picks the
// dialect and how a compiled program runs:
//   bit 0  the trace dialect (with every trace form allowed), else tables
//   bit 1  the program runs with its results copied to the process
// Each specification is linted (its messages built), compiled, and when it
// compiles run on a fixed object (tables) or argument list (trace). No input
// may crash, trip a sanitizer or leak; the lint and the compile must agree
// on whether a specification is good.
#include <cstring>
#include <vector>

#include "drux/db/qrts_db.h"
#include "drux/db/qrts_db_match.h"
#include "drux/dist/qrts_ext.h"
#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/start/qrts_layers.h"
#include "tests/drux/dist/test_ext_env.h"

namespace {

struct Heap {
    std::vector<Term> words;
    OffHeap off_heap{};
    QrtsHeapFactory factory;
    explicit Heap(Sint n) : words((size_t)n + 1) { qrts_factory_static_init(&factory, words.data(), (Uint)n, &off_heap); }
    ~Heap() { qrts_cleanup_offheap(&off_heap); }
};

// The process the programs run for, with a small heap that is emptied after
// each input: results that fit land on it, larger ones in heap fragments
// that go with the input.
process* caller;
Term caller_heap[256];

void reset_caller()
{
    qrts_init_empty_process(caller);
    caller->heap = caller_heap;
    caller->htop = caller_heap;
    caller->hend = caller_heap + sizeof(caller_heap) / sizeof(caller_heap[0]);
    caller->stop = caller->hend;  // an empty stack: no caller
}

Term fixed_object(Term* hp)
{
    // {k, 7, [x], 2.5}
    Term* cell = hp;
    cell[0] = am_x;
    cell[1] = NIL;
    Term* fl = hp + 2;
    Term f = make_float(fl, 2.5);
    Term* tp = hp + 2 + FLOAT_SIZE_OBJECT;
    tp[0] = make_arityval(4);
    tp[1] = am_ok;
    tp[2] = make_small(7);
    tp[3] = make_list(cell);
    tp[4] = f;
    return make_boxed(tp);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const QrtsLayersInit init = {};
    qrts_init_layers(&init);
    test_boot_code_tables();
    qrts_init_tables(0, 0);
    caller = new process{};
    reset_caller();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const Sint words = qrts_decode_ext_size(data + 1, size - 1);
    if (words < 0)
        return 0;
    Heap heap(words);
    const byte* ep = data + 1;
    const Term spec = qrts_decode_ext(&heap.factory, &ep, QRTS_EXT_DEC_SAFE);
    if (is_non_value(spec))
        return 0;
    const bool trace = data[0] & 1;
    const Uint flags = trace ? DMC_DIALECT_TRACE | DMC_ALLOW_TRACE_OPS | DMC_CALL_TRACE | DMC_NO_SIDE_EFFECTS
                             : DMC_DIALECT_TABLE;
    Term messages = db_match_set_lint(caller, spec, flags);
    Uint freason = 0;
    MagicBinary* prog = db_match_set_compile(caller, spec, flags, &freason);
    // A program made means no messages; none made means some, unless the
    // compile ran out of stack.
    if ((prog != nullptr) != is_nil(messages) && freason != QRTS_FREASON_SYSTEM_LIMIT)
        __builtin_trap();
    if (prog) {
        Term obj[2 + FLOAT_SIZE_OBJECT + 5];
        Term args[3] = {am_ok, make_small(1), NIL};
        const Uint32 run_flags = (data[0] & 2) ? MS_RUN_COPY_RESULT : MS_RUN_TMP_RESULT;
        Uint32 rflags = 0;
        if (trace)
            db_prog_match(caller, caller, prog, NIL, nullptr, args, 3, run_flags | MS_RUN_NO_SILENT, &rflags);
        else
            db_prog_match(caller, caller, prog, fixed_object(obj), nullptr, nullptr, 0, run_flags, &rflags);
        qrts_match_set_release_result(caller);
        qrts_bin_release(qrts_magic_binary_as_binary(prog));
    }
    qrts_cleanup_empty_process(caller);
    reset_caller();
    return 0;
}
