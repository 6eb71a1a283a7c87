// binary:match over 10 MB with one search string and with 100, and crc32
// of 10 MB, called as generated code calls them: each call with 4000
// reductions, continued through its traps until it returns. The peers do
// the same search or checksum in one call of C code: memmem (one string), a
// hand-written Aho-Corasick loop over a full transition table (100
// strings), and zlib's crc32. The unit is the whole 10 MB.
//
// The subject is random bytes with the (first) search string planted at
// its end, so that every side scans all of it.
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_bif.h"
#include "bench/bench_timing.h"
#include "drux/bits/qrts_bits.h"
#include "drux/term/qrts_term_build.h"
#include "tests/support/scheduler_support.h"

#define SUBJECT_BYTES (10u << 20)

// ---------------------------------------------------------------------------
// The Aho-Corasick peer: the automaton of the strings as a full transition
// table (every state has its 256 successors, failure links folded in), and
// the first match found scanning forward.

struct AhoCorasick {
    std::vector<int> next;   // state * 256 + byte
    std::vector<int> depth;  // of the longest string ending in the state, 0 for none
    std::vector<int> fail;

    explicit AhoCorasick(const std::vector<std::string>& strings)
    {
        add_state();
        for (const std::string& s : strings) {
            int st = 0;
            for (unsigned char c : s) {
                if (next[st * 256 + c] <= 0) {
                    int n = add_state();
                    next[st * 256 + c] = n;
                }
                st = next[st * 256 + c];
            }
            depth[st] = (int)s.size();
        }
        std::vector<int> queue;
        for (int c = 0; c < 256; c++) {
            int t = next[c];
            if (t > 0) {
                fail[t] = 0;
                queue.push_back(t);
            } else {
                next[c] = 0;
            }
        }
        for (size_t h = 0; h < queue.size(); h++) {
            int st = queue[h];
            if (!depth[st])
                depth[st] = depth[fail[st]];
            for (int c = 0; c < 256; c++) {
                int t = next[st * 256 + c];
                if (t > 0) {
                    fail[t] = next[fail[st] * 256 + c];
                    queue.push_back(t);
                } else {
                    next[st * 256 + c] = next[fail[st] * 256 + c];
                }
            }
        }
    }
    int add_state()
    {
        next.resize(next.size() + 256, -1);
        depth.push_back(0);
        fail.push_back(0);
        return (int)depth.size() - 1;
    }
    // The start of the first match to end, or -1.
    long first_match(const unsigned char* s, size_t n) const
    {
        int st = 0;
        for (size_t i = 0; i < n; i++) {
            st = next[st * 256 + s[i]];
            if (depth[st])
                return (long)(i + 1) - depth[st];
        }
        return -1;
    }
};

int main(int argc, char** argv)
{
    bench_bif_init(&argc, argv);
    TestScheduler sched(1);
    Term* x = sched.regs.x_reg_array;

    std::mt19937_64 rng(46);
    auto random_bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s)
            c = (char)rng();
        return s;
    };
    std::string data = random_bytes(SUBJECT_BYTES);
    std::vector<std::string> strings;
    for (int i = 0; i < 100; i++)
        strings.push_back(random_bytes(8 + rng() % 9));
    data.replace(data.size() - strings[0].size(), strings[0].size(), strings[0]);
    const long want = (long)(data.size() - strings[0].size());

    ScratchProcess keep(1 << 16), work(1 << 16);
    Term subject = qrts_new_binary_from_data(&keep.p, data.size(), (const byte*)data.data());
    Term one = qrts_new_binary_from_data(&keep.p, strings[0].size(), (const byte*)strings[0].data());
    Term many = NIL;
    for (auto it = strings.rbegin(); it != strings.rend(); ++it)
        many = CONS(qrts_halloc(&keep.p, 2, 0),
                    qrts_new_binary_from_data(&keep.p, it->size(), (const byte*)it->data()), many);
    const unsigned char* bytes = (const unsigned char*)data.data();
    printf("# subject %u bytes; %d reductions per call; search strings of 8 to 16 bytes\n", SUBJECT_BYTES,
           BENCH_BIF_REDS);

    int calls = 0;
    auto match = [&](Term pattern) {
        Term r = bench_call_bif(&work.p, x, BIF_binary_match_2, {subject, pattern}, &calls);
        long pos = is_tuple(r) ? (long)signed_val(tuple_val(r)[1]) : -1;
        work.reset();
        if (pos != want)
            exit(1);
        return pos;
    };
    match(one);
    printf("# binary:match, one string: %d calls\n", calls);
    bench_compare("binary:match, 1 string, 10 MB", "memmem", nullptr, [&] { return match(one); },
                  [&] {
                      return (const char*)memmem(bytes, data.size(), strings[0].data(), strings[0].size()) -
                             (const char*)bytes;
                  });

    AhoCorasick ac(strings);
    if (ac.first_match(bytes, data.size()) != want)
        return 1;
    match(many);
    printf("# binary:match, 100 strings: %d calls\n", calls);
    bench_compare("binary:match, 100 strings, 10 MB", "C Aho-Corasick loop",
                  "drux follows failure links at run time, the peer's table has them folded in",
                  [&] { return match(many); }, [&] { return ac.first_match(bytes, data.size()); });

    const uLong crc_want = crc32(0, (const Bytef*)bytes, (uInt)data.size());
    auto crc = [&] {
        Term r = bench_call_bif(&work.p, x, BIF_quimbo_crc32_1, {subject}, &calls);
        Uint v = 0;
        if (is_small(r))
            v = (Uint)signed_val(r);
        work.reset();
        if (v != crc_want)
            exit(1);
        return v;
    };
    crc();
    printf("# crc32: %d calls\n", calls);
    bench_compare("crc32, 10 MB binary", "zlib crc32", nullptr, crc,
                  [&] { return crc32(0, (const Bytef*)bytes, (uInt)data.size()); });
    return 0;
}
