// Taints: each module listed once, oldest first, in the list term and in the
// printed line.
#include <gtest/gtest.h>

#include <string>

#include "drux/nif/qrts_nif_taint.h"
#include "drux/term/qrts_atom.h"
#include "tests/support/term_support.h"
#include "tests/support/term_text.h"

namespace {
int append(void* arg, const char* buf, size_t len)
{
    ((std::string*)arg)->append(buf, len);
    return (int)len;
}
}  // namespace

TEST(NifTaint, ListsEachModuleOnceOldestFirst)
{
    TestProcess tp(100);
    EXPECT_EQ(qrts_nif_taints(&tp.p), NIL);
    const char* names[] = {"alpha", "beta", "alpha", "gamma", "beta"};
    for (const char* n : names)
        qrts_add_taint(am_atom_put(n, strlen(n)));
    Term list = qrts_nif_taints(&tp.p);
    EXPECT_EQ(test_term_text(list), "['alpha','beta','gamma']");
    std::string line;
    qrts_print_nif_taints(append, &line);
    EXPECT_EQ(line, "alpha, beta, gamma\n");
}
