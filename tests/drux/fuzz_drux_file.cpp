// Fuzz target (libFuzzer): the module file reader and the instruction reader
// over arbitrary bytes. Every input must give a result code or a stream of
// instructions, never a crash, a sanitizer report or a runaway allocation.
#include <string>
#include <vector>

#include "drux/drux_ops_reader.h"
#include "drux/qrts_alloc.h"
#include "drux/qrts_atom.h"
#include "drux/qrts_utf8.h"
#include "tests/drux/test_drux_file_standins.h"

// The runtime's atom table never frees an atom, and millions of fuzzed inputs
// would fill it and end the run. The fuzz target interns atoms into a table
// of its own that each input starts empty; these definitions take the place
// of the atom table's (the target does not link it).
static std::vector<std::string> fuzz_atoms;

static Uint utf8_chars(const std::string& s)
{
    const byte* end;
    Uint chars = 0;
    qrts_analyze_utf8((const byte*)s.data(), s.size(), &end, &chars, nullptr);
    return chars;
}

Term qrts_atom_put(const byte* text, Sint len, QrtsAtomEncoding enc, int truncate)
{
    (void)enc;
    (void)truncate;
    const byte* end;
    Uint chars;
    if (qrts_analyze_utf8(text, (Uint)len, &end, &chars, nullptr) != QRTS_UTF8_OK || chars > 255)
        return THE_NON_VALUE;
    std::string name((const char*)text, (size_t)len);
    for (size_t i = 0; i < fuzz_atoms.size(); i++)
        if (fuzz_atoms[i] == name)
            return make_atom(i);
    fuzz_atoms.push_back(name);
    return make_atom(fuzz_atoms.size() - 1);
}

Term am_atom_put(const char* text, Sint len) { return qrts_atom_put((const byte*)text, len, QRTS_ATOM_ENC_UTF8, 1); }

Uint qrts_atom_to_string_length(Term atom) { return utf8_chars(fuzz_atoms.at(atom_val(atom))); }

Term qrts_atom_to_string(Term** hpp, Term atom, Term tail)
{
    const std::string& s = fuzz_atoms.at(atom_val(atom));
    Uint built, eaten;
    return qrts_make_list_from_utf8_buf(hpp, utf8_chars(s), (const byte*)s.data(), s.size(), &built, &eaten, tail);
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qrts_alloc_init_malloc_layer();
    druxfile_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_atoms.clear();
    DruxFile file;
    if (druxfile_read(data, size, &file) != DRUXFILE_READ_SUCCESS)
        return 0;
    DruxOpAllocator alloc;
    druxopallocator_init(&alloc);
    DruxCodeReader* reader = druxfile_get_code(&file, &alloc);
    DruxOp* op;
    while (druxcodereader_next(reader, &op)) {
        bool end = op->op == DRUX_GENOP_int_code_end_0;
        druxopallocator_free_op(&alloc, op);
        if (end)
            break;
    }
    druxcodereader_close(reader);
    druxopallocator_dtor(&alloc);
    druxfile_free(&file);
    return 0;
}
