// Calling BIFs natively in tests, across their traps: the test thread is a
// scheduler (its X registers take the arguments and the traps'), and a call
// that traps to an export is continued there, each slice with a fresh
// budget of reductions, until it returns or fails.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <string>

#include "drux/bif/qrts_bif.h"
#include "drux/bits/qrts_bits.h"
#include "drux/term/qrts_term_build.h"
#include "drux/code/drux_shared_code.h"
#include "drux/term/qrts_compare.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/term_text.h"

class BifTest : public TermTextTest {
protected:
    TestScheduler sched{1};
    Term* x = sched.regs.x_reg_array;
    static inline const byte export_trap[4] = {};

    void SetUp() override
    {
        TermTextTest::SetUp();
        drux_shared_code.bif_export_trap = export_trap;
        qrts_init_bif_exports(bif_table, QRTS_BIF_SIZE, bif_trap_exports__);
        qrts_init_bif();
    }
    void TearDown() override { drux_shared_code.bif_export_trap = nullptr; }

    struct Outcome {
        Term result;   // THE_NON_VALUE when it failed
        Uint reason;   // the failure reason then
        int traps;     // continuations run
        int gc_off_traps;               // traps with the process's collection off
        const QrtsCodeMFA_* failed_in;  // the function a failure names
    };

    // Calls the BIF of row with args (moved into the X registers) and runs
    // its traps, each slice starting with reds reductions.
    Outcome run(QrtsBifIndex row, std::initializer_list<Term> args, Sint reds = 4000)
    {
        int n = 0;
        for (Term t : args)
            x[n++] = t;
        EXPECT_EQ((Uint)n, bif_table[row].arity);
        p->reds_left = (Sint32)reds;
        p->fail_reason = 0;
        p->current_mfa = &bif_trap_exports__[row].info;
        Outcome o = {bif_table[row].f(p, x, nullptr), 0, 0, 0, nullptr};
        while (o.result == THE_NON_VALUE && p->fail_reason == QRTS_FREASON_TRAP) {
            EXPECT_EQ(p->pc, (QrtsCodePtr)export_trap);
            o.traps++;
            o.gc_off_traps += (p->flags & F_DISABLE_GC) != 0;
            p->reds_left = (Sint32)reds;
            p->fail_reason = 0;
            const export_* ep = (const export_*)((const char*)p->current_mfa - offsetof(export_, info));
            o.result = ep->trampoline.bif(p, x, nullptr);
        }
        if (o.result == THE_NON_VALUE) {
            o.reason = p->fail_reason;
            o.failed_in = p->current_mfa;
        }
        EXPECT_FALSE(p->flags & F_DISABLE_GC) << "collection is back on";
        return o;
    }

    Outcome run_text(QrtsBifIndex row, std::initializer_list<const char*> texts, Sint reds = 4000)
    {
        Term args[4] = {};
        int n = 0;
        for (const char* t : texts)
            args[n++] = T(t);
        switch (n) {
        case 0: return run(row, {}, reds);
        case 1: return run(row, {args[0]}, reds);
        case 2: return run(row, {args[0], args[1]}, reds);
        case 3: return run(row, {args[0], args[1], args[2]}, reds);
        default: return run(row, {args[0], args[1], args[2], args[3]}, reds);
        }
    }

    // Helpers that make terms of C++ data on the process's heap.
    Term bin(const std::string& bytes) { return qrts_new_binary_from_data(p, bytes.size(), (const byte*)bytes.data()); }
    Term list_of(std::initializer_list<Term> elements)
    {
        Term list = NIL;
        for (auto it = std::rbegin(elements); it != std::rend(elements); ++it)
            list = CONS(qrts_halloc(p, 2, 0), *it, list);
        return list;
    }

    // A failure as text: "!badarg", "!badarith", "!system_limit", and with a
    // cause "!badarg:Cause".
    std::string failure_text(const Outcome& o)
    {
        switch (o.reason) {
        case QRTS_FREASON_BADARG: return "!badarg";
        case QRTS_FREASON_BADARITH: return "!badarith";
        case QRTS_FREASON_SYSTEM_LIMIT: return "!system_limit";
        case QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE: return "!badarg:" + test_term_text(p->fvalue);
        default: return "!reason " + std::to_string(o.reason);
        }
    }

    // A table row: the BIF, its arguments as text, and what it gives: a term
    // as text, or a failure as failure_text names it.
    struct Case {
        QrtsBifIndex row;
        std::initializer_list<const char*> args;
        const char* want;
    };

    void check_cases(std::initializer_list<Case> cases, Sint reds = 4000)
    {
        for (const Case& c : cases) {
            Outcome o = run_text(c.row, c.args, reds);
            const std::string want = c.want;
            if (want[0] == '!') {
                EXPECT_EQ(o.result == THE_NON_VALUE ? failure_text(o) : test_term_text(o.result), want)
                    << bif_name(c.row) << args_text(c.args);
            } else if (o.result == THE_NON_VALUE) {
                ADD_FAILURE() << bif_name(c.row) << args_text(c.args) << ": " << failure_text(o) << ", want "
                              << want;
            } else {
                EXPECT_TRUE(qrts_eq(o.result, T(want)))
                    << bif_name(c.row) << args_text(c.args) << ": got " << test_term_text(o.result) << ", want "
                    << want;
            }
        }
    }

    static std::string bif_name(QrtsBifIndex row)
    {
        return test_term_text(bif_table[row].module) + ":" + test_term_text(bif_table[row].name) + "/" +
               std::to_string(bif_table[row].arity);
    }
    static std::string args_text(std::initializer_list<const char*> args)
    {
        std::string s = "(";
        for (const char* a : args)
            s += std::string(s.size() > 1 ? ", " : "") + a;
        return s + ")";
    }
};
