// Starts a program for a test that reads its answer from a collector: the
// process drux_run:tell(Collector, Module, Function, Args) of the shared
// runner listing (tests/drux/jit/program_listings.h).
#pragma once

#include <cstring>
#include <string>

#include "tests/support/program_runner.h"
#include "tests/support/term_support.h"
#include "tests/support/term_text.h"

// Args is the text of the argument list, copied into the new process. Its
// pid.
inline Term program_tell(Term collector, const char* module, const char* function, const std::string& args)
{
    TestProcess builder(1 << 12);
    process* p = &builder.p;
    Term a = test_term(p, args);
    Term* hp = p->htop;
    Term list = NIL;
    for (Term t : {a, am_atom_put(function, (Sint)strlen(function)), am_atom_put(module, (Sint)strlen(module)),
                   collector}) {
        list = CONS(hp, t, list);
        hp += 2;
    }
    p->htop = hp;
    return program_spawn(am_atom_put("drux_run", 8), am_atom_put("tell", 4), list);
}
