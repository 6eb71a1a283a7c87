// I/O lists: their size and bytes, and the resumable walk: a walk stopped
// at any element, by the visitor or by its work units, leaves a rest that
// holds exactly the elements not visited.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drux/term/qrts_iolist.h"
#include "tests/support/term_text.h"

namespace {

using IoLists = TermTextTest;

// Checks sizing and copying against one table, then the copy's results when room is short: bytes
// left over on success, -1 when the bytes do not fit, -2 for a bad element or tail.
TEST_F(IoLists, SizeAndBytes)
{
    struct Case {
        const char* term;
        int size_result;
        Uint size;
        const char* bytes;  // null when not an I/O list of whole bytes
    };
    // On failure the size still holds the bytes counted before the bad part: [1, a, 2] gives 1,
    // [256] gives 0.
    const Case cases[] = {
        {"[]", 0, 0, ""},
        {"[<<1, 2, 3>>, [4, [5]] | <<6>>]", 0, 6, "\x01\x02\x03\x04\x05\x06"},
        {"<<7, 8>>@5", 0, 2, "\x07\x08"},
        {"[[[[[]]]], 9]", 0, 1, "\x09"},
        {"[1 | 2]", 1, 1, nullptr},
        {"[256]", 1, 0, nullptr},
        {"[1, <<1:3>>]", 1, 1, nullptr},
        {"[1, a, 2]", 1, 1, nullptr},
        {"foo", 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        Term t = T(c.term);
        Uint size = 99;
        EXPECT_EQ(qrts_iolist_size(t, &size), c.size_result) << c.term;
        EXPECT_EQ(size, c.size) << c.term;
        byte buf[16];
        Sint left = qrts_iolist_to_buf(t, buf, sizeof(buf));
        if (!c.bytes) {
            EXPECT_EQ(left, -2) << c.term;
            continue;
        }
        // The copy returns the room left, so six bytes into the 16-byte buffer give 10.
        ASSERT_EQ(left, (Sint)(sizeof(buf) - c.size)) << c.term;
        EXPECT_EQ(std::string((const char*)buf, c.size), std::string(c.bytes, c.size)) << c.term;
    }
    byte buf[5];
    EXPECT_EQ(qrts_iolist_to_buf(T("[1, 2, 3]"), buf, 2), -1);
    EXPECT_EQ(qrts_iolist_to_buf(T("[1, 2, 3]"), buf, 5), 2);
    EXPECT_EQ(qrts_iolist_to_buf(T("[1 | 2]"), buf, 5), -2);
    // With no room at all the result is 0 even for an atom, which gives -2 when there is room.
    EXPECT_EQ(qrts_iolist_to_buf(T("foo"), buf, 0), 0);
    EXPECT_EQ(qrts_iolist_to_buf(T("[<<1, 2, 3>>]"), buf, 2), -1);
}

// The elements of an I/O list in order.
void flatten(Term t, std::vector<Term>* out)
{
    if (is_list(t)) {
        Term h = CAR(list_val(t));
        // An empty list as a head is descended into like a list, so it adds no element.
        if (is_list(h) || is_nil(h))
            flatten(h, out);
        else
            out->push_back(h);
        flatten(CDR(list_val(t)), out);
    } else if (!is_nil(t)) {
        // An improper tail counts as an element, such as <<6>> in [5 | <<6>>].
        out->push_back(t);
    }
}

TEST_F(IoLists, RestOfAStoppedWalk)
{
    Term list = T("[1, [[2, 3], [], <<4>>], [[5 | <<6>>]], 7 | <<8>>]");
    std::vector<Term> all;
    flatten(list, &all);
    ASSERT_EQ(all.size(), 8u);
    // The last round, stop == 8, lets the walk run out: exactly eight units for eight elements end
    // in DONE, not in a yield.
    for (size_t stop = 0; stop <= all.size(); stop++) {
        for (bool by_units : {false, true}) {
            SCOPED_TRACE(std::to_string(stop) + (by_units ? " units" : " visitor"));
            Term stack_array[QSTACK_DEFAULT_SIZE];
            QStack s = qstack_on(stack_array);
            Term current = list;
            Sint units = by_units ? (Sint)stop : 100;
            size_t seen = 0;
            QrtsIolWalk r = qrts_iol_walk(&s, &current, &units, 1, [&](Term e) {
                EXPECT_EQ(e, all[seen]);
                // The count moves only when the walk goes on, so the element stopped at belongs to
                // the rest: with stop 3 the rest starts at <<4>>.
                return !by_units && seen == stop ? QRTS_IOL_STOP_AT : (seen++, QRTS_IOL_NEXT);
            });
            if (stop == all.size()) {
                EXPECT_EQ(r, QRTS_IOL_DONE);
                continue;
            }
            EXPECT_EQ(r, by_units ? QRTS_IOL_YIELD : QRTS_IOL_STOPPED);
            Term* hp = p->htop;
            // The words must be asked for before the rest is built, because building it empties
            // the stack.
            p->htop += qrts_iol_rest_words(&s);
            Term rest = qrts_iol_rest(&s, current, hp);
            EXPECT_TRUE(qstack_is_empty(&s));
            std::vector<Term> left;
            flatten(rest, &left);
            // Terms are compared as words, so the rest must hold the very same binaries, not
            // copies.
            EXPECT_EQ(left, std::vector<Term>(all.begin() + (long)stop, all.end()));
            qstack_destroy(&s);
        }
    }
    // A tail that is neither a list nor a bitstring stops the walk at it.
    Term stack_array[QSTACK_DEFAULT_SIZE];
    QStack s = qstack_on(stack_array);
    Term bad = T("[1, [2 | foo], 3]");
    Sint units = 100;
    EXPECT_EQ(qrts_iol_walk(&s, &bad, &units, 0, [](Term) { return QRTS_IOL_NEXT; }), QRTS_IOL_BADTAIL);
    // The current term is left at the offending tail, and 3 is never reached.
    EXPECT_EQ(bad, T("foo"));
    qstack_destroy(&s);
}

}  // namespace
