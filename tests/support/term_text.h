// Building test terms from text, so that a table row and its expected values
// (computed by a script from the same text) describe one term.
//
//   123  -7  123456789012345678901234567890     integers (bignums as needed)
//   1.5  -0.0  1.0e300                            floats ('.' or 'e' present)
//   foo  'hello world'  'h\xC3\xA9'               atoms (UTF-8 text; \xHH escapes)
//   "abc"                                         a list of bytes ([] when empty)
//   [1, 2 | 3]  []  {a, b}  {}                    lists and tuples
//   <<1, 2, 5:3>>  <<1, 2, 5:3>>@3                bitstrings: value:bits segments
//   <<"ab", 0>>                                   (8 bits by default) and text
//                                                 segments; @k builds a view
//                                                 starting k bits into its data
//   #{a => 1, 2 => b}                             maps, built by puts (later pairs win)
//   pid(Number, Serial)  port(Number)             local identifiers
//   ref(N0, N1, N2)  pidref(N0, N1, N2, P0, P1)   local references
//   xpid(Node, Creation, Number, Serial)          identifiers of another node
//   xport(Node, Creation, Number)
//   xref(Node, Creation, N1, N2, ...)
//   fun(Module, Index, Uniq, Env...)              local fun with its environment
//   efun(Module, Function, Arity)                 export fun
//
// Node entries and fun and export entries are made once per distinct
// description and live for the whole test program.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_node_tables.h"
#include "tests/support/term_support.h"

// Sets up what the term tests need beyond the test main's start-up: the
// global literals (the empty tuple) and, until the node tables exist, the
// local node's entry (nonode@nohost, creation 0).
void test_terms_init(void);

// The term of the text, built on the process's heap. A syntax error fails
// the calling test (and returns NIL).
Term test_term(process* p, const std::string& text);

// The node entry of a name and creation.
NodeEntry* test_node_entry(const char* name, Uint32 creation);

// A bitstring of the bytes (bits: the bit size, at most 8 * the bytes) whose
// data start offset bits into its storage: offset 0 gives the plain form.
Term test_bitstring(process* p, const byte* bytes, Uint bits, Uint offset);

// Text of a term for failure messages (the syntax above, roughly).
std::string test_term_text(Term t);

// A fixture for tests that write their terms as text: T(text) builds the
// term on the heap of a process of 64K words.
class TermTextTest : public ::testing::Test {
protected:
    TestProcess tp{1 << 16};
    process* p = &tp.p;
    void SetUp() override { test_terms_init(); }
    Term T(const std::string& text) { return test_term(p, text); }
};
