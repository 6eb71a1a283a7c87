// re:run of ten patterns over 10 MB of text, called as generated code calls
// it: each call with 4000 reductions, continued through re_run_trap until it
// answers. The peer is RE2 finding the same leftmost match (group 0) in one
// call. The patterns are ones both engines accept; each row's unit is one
// whole search.
//
// The text is words of lower-case letters, spaces and newlines; each
// pattern's match is planted near the end, so that both sides scan almost
// all of it.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_bif.h"
#include "bench/bench_timing.h"
#include "drux/bits/qrts_bits.h"
#include "drux/term/qrts_term_build.h"
#include "tests/support/scheduler_support.h"

#if DRUX_BENCH_RE2
#include <re2/re2.h>
#endif

#define SUBJECT_BYTES (10u << 20)

struct Pattern {
    const char* re;
    const char* planted;  // text put near the end that the pattern matches
    const char* note;
};

// Literal, classes, alternation, counted repeats, word boundaries,
// caseless, anchors in multiline text, and a lazy repeat.
static const Pattern patterns[] = {
    {"zebra", "zebra", "a literal"},
    {"[0-9]{4}-[0-9]{2}-[0-9]{2}", "2024-05-17", "a date of digit classes"},
    {"(foo|bar|baz)qux", "bazqux", "alternation then a literal"},
    {"\\bqu[a-z]+ing\\b", "quacking", "word boundaries around a class repeat"},
    {"(?i)NeEdLe", "nEEdle", "caseless literal"},
    {"[A-Z][a-z]+ [A-Z][a-z]+", "Ada Lovelace", "capitalised word pairs"},
    {"(?m)^end$", "end", "a whole line (the planted one is on a line of its own)"},
    {"x{3,}y", "xxxxy", "a counted repeat"},
    {"[aeiou]{6}", "aeioua", "six vowels in a row"},
    {"k.*?v[0-9]", "kv7", "a lazy repeat up to a digit"},
};

int main(int argc, char** argv)
{
#if !DRUX_BENCH_RE2
    (void)argc;
    (void)argv;
    printf("# re_run: built without RE2 (the arm64 package libre2-dev); nothing to compare\n");
    return 0;
#else
    bench_bif_init(&argc, argv);
    TestScheduler sched(1);
    Term* x = sched.regs.x_reg_array;

    // Words that no pattern matches: consonants and vowels in turn (never
    // two vowels together), no k, q, x or z, no upper case, no digits.
    std::mt19937_64 rng(54);
    const char consonants[] = "bcdfghjlmnprstvw";
    const char vowels[] = "aeiou";
    std::string base;
    base.reserve(SUBJECT_BYTES);
    while (base.size() < SUBJECT_BYTES) {
        int letters = 2 + (int)(rng() % 9);
        for (int i = 0; i < letters; i++)
            base += i % 2 ? vowels[rng() % 5] : consonants[rng() % 16];
        base += rng() % 12 == 0 ? '\n' : ' ';
    }
    base.resize(SUBJECT_BYTES);

    ScratchProcess keep(1 << 16), work(1 << 16);
    printf("# subject %u bytes of words; %d reductions per call; the match planted %u bytes before the end\n",
           SUBJECT_BYTES, BENCH_BIF_REDS, 100u);
    for (const Pattern& pat : patterns) {
        std::string text = base;
        const size_t at = text.size() - 100;
        std::string planted = std::string("\n") + pat.planted + "\n";
        text.replace(at, planted.size(), planted);
        const long want = (long)at + 1;

        Term subject = qrts_new_binary_from_data(&keep.p, text.size(), (const byte*)text.data());
        // [{capture, first}]: the leftmost match, as the peer finds it.
        Term* hp = qrts_halloc(&keep.p, 2 + 3, 0);
        Term options = CONS(hp, qrts_tuple2(hp + 2, am_capture, am_first), NIL);
        int calls = 0;
        Term source = qrts_new_binary_from_data(&keep.p, strlen(pat.re), (const byte*)pat.re);
        Term compiled = bench_call_bif(&keep.p, x, BIF_re_compile_1, {source}, &calls);
        if (!is_tuple_arity(compiled, 2) || tuple_val(compiled)[1] != am_ok) {
            fprintf(stderr, "re_run: %s does not compile\n", pat.re);
            return 1;
        }
        Term re = tuple_val(compiled)[2];
        auto run = [&] {
            Term r = bench_call_bif(&work.p, x, BIF_re_run_3, {subject, re, options}, &calls);
            long start = -1;
            if (is_tuple_arity(r, 2))
                start = (long)signed_val(tuple_val(CAR(list_val(tuple_val(r)[2])))[1]);
            work.reset();
            return start;
        };
        if (run() != want) {
            fprintf(stderr, "re_run: %s matched elsewhere\n", pat.re);
            return 1;
        }
        printf("# %s: %d calls\n", pat.re, calls);

        re2::RE2 peer(pat.re);
        const re2::StringPiece whole(text);
        auto peer_run = [&] {
            re2::StringPiece m;
            return peer.Match(whole, 0, whole.size(), re2::RE2::UNANCHORED, &m, 1) ? (long)(m.data() - text.data())
                                                                                    : -1L;
        };
        if (!peer.ok() || peer_run() != want) {
            fprintf(stderr, "re_run: RE2 finds %s elsewhere\n", pat.re);
            return 1;
        }
        const std::string what = std::string("re:run ") + pat.re + ", 10 MB";
        bench_compare(what.c_str(), "RE2", pat.note, run, peer_run);
        keep.reset();
    }
    return 0;
#endif
}
