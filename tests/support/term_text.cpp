/*
 * Reads terms from a small text syntax onto a process, and writes terms as text for failure
 * messages. The parser is a recursive descent over the string: term looks at the next character
 * and picks the form, and nested forms call term again. The first error is reported as a test
 * failure, and from then on term gives NIL without reading further. Nodes, funs and exports come
 * from tables kept for the whole program, so the same text gives the same entry. The written form
 * is for people and in part cannot be read back, as with bignums, refs and funs. Unless the
 * runtime has set up the global literals, test_terms_init must run first, since empty tuples and
 * maps use one of them.
 */
#include "tests/support/term_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "drux/bits/qrts_bits.h"
#include "drux/num/qrts_big.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_code_info.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_build.h"

namespace {

// Entries live as long as the program; their counts never reach 0.
std::map<std::pair<std::string, Uint32>, std::unique_ptr<NodeEntry>>& node_entries()
{
    // Keyed by name and creation, so terms that name the same node hold the same entry pointer,
    // which is what comparing their node words relies on.
    static std::map<std::pair<std::string, Uint32>, std::unique_ptr<NodeEntry>> m;
    return m;
}
std::map<std::tuple<Term, Uint32, Uint32>, std::unique_ptr<qmb_fun_entry>>& fun_entries()
{
    // Keyed by module, index and uniq. The environment is not part of the key, so closures that
    // differ only there share an entry.
    static std::map<std::tuple<Term, Uint32, Uint32>, std::unique_ptr<qmb_fun_entry>> m;
    return m;
}
std::map<std::tuple<Term, Term, Uint>, std::unique_ptr<export_>>& export_entries()
{
    static std::map<std::tuple<Term, Term, Uint>, std::unique_ptr<export_>> m;
    return m;
}

Term atom_of(const std::string& text)
{
    return qrts_atom_put((const byte*)text.data(), (Sint)text.size(), QRTS_ATOM_ENC_UTF8, 0);
}

// Holds the text by reference, so the string must outlive the parser. i is the position of the
// next unread character.
struct Parser {
    process* p;
    const std::string& s;
    size_t i = 0;
    bool failed = false;

    // Only the first error is reported, as later ones tend to follow from it. Parsing is not cut
    // short: the callers run on, and their loops still end because each further round has to eat a
    // comma.
    void fail(const char* what)
    {
        if (!failed)
            ADD_FAILURE() << "term text: " << what << " at " << i << " in: " << s;
        failed = true;
    }
    void skip_ws()
    {
        while (i < s.size() && isspace((unsigned char)s[i]))
            i++;
    }
    // Blanks are skipped even when the token does not match; otherwise the position is left alone,
    // so the caller can try another token.
    bool eat(const char* tok)
    {
        skip_ws();
        size_t n = strlen(tok);
        if (s.compare(i, n, tok) == 0) {
            i += n;
            return true;
        }
        return false;
    }
    void expect(const char* tok)
    {
        if (!eat(tok))
            fail(tok);
    }
    char peek()
    {
        skip_ws();
        return i < s.size() ? s[i] : '\0';
    }

    // Expects i on the opening quote. The one escape is a backslash, x and two hex digits, so \x41
    // gives the letter A. Any other backslash is copied as it stands and does not protect a quote
    // after it; a quote inside the text is written \x22 or \x27.
    std::string quoted(char q)
    {
        std::string out;
        i++;
        while (i < s.size() && s[i] != q) {
            if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
                out.push_back((char)std::stoi(s.substr(i + 2, 2), nullptr, 16));
                i += 4;
            } else {
                out.push_back(s[i++]);
            }
        }
        if (i >= s.size())
            fail("unterminated quote");
        i++;
        return out;
    }
    std::string name()
    {
        skip_ws();
        size_t start = i;
        while (i < s.size() && (isalnum((unsigned char)s[i]) || s[i] == '_' || s[i] == '@'))
            i++;
        return s.substr(start, i - start);
    }

    // A fraction or an exponent makes a float, so 1e3 is a float while 1000 is an integer.
    // Integers may have any length and become a small when they fit, otherwise a bignum.
    Term number()
    {
        size_t start = i;
        if (s[i] == '-')
            i++;
        while (i < s.size() && isdigit((unsigned char)s[i]))
            i++;
        bool is_float = false;
        if (i < s.size() && s[i] == '.') {
            is_float = true;
            i++;
            while (i < s.size() && isdigit((unsigned char)s[i]))
                i++;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            is_float = true;
            i++;
            if (s[i] == '-' || s[i] == '+')
                i++;
            while (i < s.size() && isdigit((unsigned char)s[i]))
                i++;
        }
        std::string text = s.substr(start, i - start);
        if (is_float)
            return make_float(qrts_halloc(p, FLOAT_SIZE_OBJECT, 0), strtod(text.c_str(), nullptr));
        bool negative = text[0] == '-';
        // The magnitude in base 2^64, lowest digit first. Each decimal digit multiplies it by ten
        // and enters as the first carry. At the last 6 of 18446744073709551616 the only digit
        // turns 0 with carry 1, which leaves {0, 1}.
        std::vector<Uint64> mag{0};
        // Starts at index 1 for a negative number, which steps over the sign.
        for (size_t k = negative; k < text.size(); k++) {
            unsigned __int128 carry = (unsigned)(text[k] - '0');
            for (Uint64& d : mag) {
                unsigned __int128 v = (unsigned __int128)d * 10 + carry;
                d = (Uint64)v;
                carry = v >> 64;
            }
            if (carry)
                mag.push_back((Uint64)carry);
        }
        // The negative side of the small range reaches one further than the positive. The
        // subtraction wraps as unsigned and turns negative in the cast.
        if (mag.size() == 1 && mag[0] <= (Uint64)MAX_SMALL + (negative ? 1 : 0))
            return make_small(negative ? (Sint)(0 - mag[0]) : (Sint)mag[0]);
        // The digits are already in heap order, and the top one is not 0, since a digit is added
        // only for a carry that is not 0.
        Term* hp = qrts_halloc(p, mag.size() + 1, 0);
        hp[0] = negative ? make_neg_bignum_header(mag.size()) : make_pos_bignum_header(mag.size());
        std::copy(mag.begin(), mag.end(), hp + 1);
        return make_boxed(hp);
    }

    std::vector<Term> args()
    {
        std::vector<Term> v;
        expect("(");
        if (!eat(")")) {
            do
                v.push_back(term());
            while (eat(","));
            expect(")");
        }
        return v;
    }
    // Gives 64 bits without a sign. A negative small wraps round, so -1 has all bits set, and of a
    // bignum only the lowest digit is taken.
    Uint64 uval(Term t)
    {
        if (is_small(t))
            return (Uint64)signed_val(t);
        if (is_big(t))
            return big_digits(t)[0];
        fail("expected an integer");
        return 0;
    }

    Term external(Uint subtag, NodeEntry* ne, const std::vector<Uint64>& data)
    {
        Term* hp = qrts_halloc(p, EXTERNAL_THING_HEAD_SIZE + data.size(), 0);
        ExternalThing* et = (ExternalThing*)hp;
        // A ref's header depends on how many data words it has. Pids and ports have one: the arity
        // is the head without its header word, plus that one.
        et->header = subtag == EXTERNAL_REF_SUBTAG ? make_external_ref_header(data.size())
                     : make_header(EXTERNAL_THING_HEAD_SIZE - 1 + 1, subtag);
        et->node = ne;
        qrts_ref_node_entry(ne);
        // Releasing the process's off-heap list gives back the count taken just before.
        qrts_offheap_link(&p->off_heap, hp);
        std::copy(data.begin(), data.end(), et->data);
        return make_boxed(hp);
    }

    // The arguments are parsed before the name is looked at. A known name with the wrong number of
    // arguments falls through to the error at the end.
    Term special(const std::string& n)
    {
        std::vector<Term> a = args();
        if (failed)
            return NIL;
        if (n == "pid" && a.size() == 2)
            return make_internal_pid_data((uval(a[1]) << 28) | uval(a[0]));
        if (n == "port" && a.size() == 1)
            return make_internal_port_data(uval(a[0]));
        if ((n == "ref" && a.size() == 3) || (n == "pidref" && a.size() == 5)) {
            Uint words = a.size() == 3 ? REF_THING_SIZE : PID_REF_THING_SIZE;
            Term* hp = qrts_halloc(p, words, 0);
            hp[0] = a.size() == 3 ? REF_THING_HEADER : PID_REF_THING_HEADER;
            // The body is filled as 32-bit halves, the marker first. Marker and arguments make 4
            // halves for ref and 6 for pidref, so whole words are filled in both cases.
            Uint32* w = (Uint32*)(hp + 1);
            w[0] = QRTS_REF_MARKER;
            for (size_t k = 0; k < a.size(); k++)
                w[1 + k] = (Uint32)uval(a[k]);
            return make_boxed(hp);
        }
        if (n == "xpid" && a.size() == 4 && is_atom(a[0]))
            return external(EXTERNAL_PID_SUBTAG, node_of(a[0], a[1]), {uval(a[2]) | (uval(a[3]) << 32)});
        if (n == "xport" && a.size() == 3 && is_atom(a[0]))
            return external(EXTERNAL_PORT_SUBTAG, node_of(a[0], a[1]), {uval(a[2])});
        if (n == "xref" && a.size() >= 3 && is_atom(a[0])) {
            Uint count = a.size() - 2;
            // The data starts with the number of ref words: xref(a,1,7,8) gives the halves 2, 7,
            // 8. The vector copied into is zeroed, so a half left over at the end is 0.
            std::vector<Uint32> w{(Uint32)count};
            for (size_t k = 2; k < a.size(); k++)
                w.push_back((Uint32)uval(a[k]));
            std::vector<Uint64> data(external_ref_data_words(count), 0);
            memcpy(data.data(), w.data(), w.size() * sizeof(Uint32));
            return external(EXTERNAL_REF_SUBTAG, node_of(a[0], a[1]), data);
        }
        if (n == "fun" && a.size() >= 3 && is_atom(a[0])) {
            auto key = std::make_tuple(a[0], (Uint32)uval(a[1]), (Uint32)uval(a[2]));
            // A reference to the table's slot, so the new entry stays there for the next fun with
            // the same key.
            auto& fe = fun_entries()[key];
            if (!fe) {
                fe.reset(new qmb_fun_entry{});
                fe->module = a[0];
                fe->index = (Uint32)uval(a[1]);
                fe->old_uniq = (Uint32)uval(a[2]);
                fe->old_index = (Sint32)uval(a[1]);
            }
            // What follows the first three arguments is the environment: fun(m,0,7,x,y) captures
            // two terms. The arity in the header is 0 for all of these.
            Uint env = a.size() - 3;
            Term* hp = qrts_halloc(p, FUN_HEADER_SIZE + env, 0);
            hp[0] = make_fun_header(0, env, FUN_KIND_LOCAL);
            ((FunThing*)hp)->entry.fe = fe.get();
            std::copy(a.begin() + 3, a.end(), hp + FUN_HEADER_SIZE);
            return make_boxed(hp);
        }
        if (n == "efun" && a.size() == 3 && is_atom(a[0]) && is_atom(a[1])) {
            auto key = std::make_tuple(a[0], a[1], (Uint)uval(a[2]));
            // The entry is shared by module, function and arity. An export fun has no environment,
            // so the header words are all it needs.
            auto& ep = export_entries()[key];
            if (!ep) {
                ep.reset(new export_{});
                ep->info = QrtsCodeMFA_{a[0], a[1], (Uint)uval(a[2])};
            }
            Term* hp = qrts_halloc(p, FUN_HEADER_SIZE, 0);
            hp[0] = make_export_fun_header(uval(a[2]));
            ((FunThing*)hp)->entry.ep = ep.get();
            return make_boxed(hp);
        }
        fail("bad special form");
        return NIL;
    }
    NodeEntry* node_of(Term atom, Term creation)
    {
        // The node table is keyed by the name as a string, so the atom is turned back into its
        // text.
        AtomEntry* ae = atom_tab(atom_val(atom));
        std::string nm((const char*)qrts_atom_get_name(ae), (size_t)ae->len);
        return test_node_entry(nm.c_str(), (Uint32)uval(creation));
    }

    Term bits()
    {
        std::vector<byte> data;
        Uint nbits = 0;
        if (!eat(">>")) {
            do {
                if (peek() == '"') {
                    // A text segment: its bytes.
                    for (char ch : quoted('"')) {
                        // Text is added as whole bytes, so it has to start on a byte boundary;
                        // after <<1:3, it is an error.
                        if (nbits % 8 != 0)
                            fail("a text segment inside a byte");
                        data.push_back((byte)ch);
                        nbits += 8;
                    }
                    // In a do loop, continue goes to the condition, so the comma after the text is
                    // still eaten.
                    continue;
                }
                Term v = term();
                // A segment without a size has 8 bits. Bits go in from the highest of the segment
                // down: 5:3 sets 0x80 and 0x20 of a new byte, giving 0xA0. Higher bits of the
                // value are dropped, so 257 in 8 bits is 1.
                Uint size = 8;
                if (eat(":"))
                    size = uval(term());
                Uint64 val = uval(v);
                for (Uint k = 0; k < size; k++) {
                    // A zero byte is added whenever the last one is full, so the line below only
                    // ever has to set bits.
                    if (nbits % 8 == 0)
                        data.push_back(0);
                    if ((val >> (size - 1 - k)) & 1)
                        data.back() |= (byte)(0x80 >> (nbits % 8));
                    nbits++;
                }
            } while (eat(","));
            expect(">>");
        }
        // A number after @ places the same bits at that bit offset of a larger bitstring, which
        // changes the storage but not the value.
        Uint offset = 0;
        if (eat("@"))
            offset = uval(number());
        return test_bitstring(p, data.data(), nbits, offset);
    }

    Term map()
    {
        Term* hp = qrts_halloc(p, FLATMAP_HEAD_SIZE, 0);
        hp[0] = MAP_HEADER_FLATMAP;
        hp[1] = 0;
        hp[2] = QRTS_GLOBAL_LIT_EMPTY_TUPLE;
        Term m = make_boxed(hp);
        if (!eat("}")) {
            do {
                Term k = term();
                expect("=>");
                Term v = term();
                // Going through the runtime's own put means that the keys may come in any order,
                // that a repeated key keeps its last value, and that the map takes whichever form
                // its size calls for.
                m = qrts_maps_put(p, k, v, m);
            } while (eat(","));
            expect("}");
        }
        return m;
    }

    Term term()
    {
        char c = peek();
        if (failed || c == '\0') {
            fail("unexpected end");
            return NIL;
        }
        if (c == '-' || isdigit((unsigned char)c))
            return number();
        if (c == '\'')
            return atom_of(quoted('\''));
        if (c == '"') {
            return build_string(quoted('"'));
        }
        if (eat("<<"))
            return bits();
        if (eat("#{"))
            return map();
        if (eat("{")) {
            std::vector<Term> el;
            if (!eat("}")) {
                do
                    el.push_back(term());
                while (eat(","));
                expect("}");
            }
            // The empty tuple is the shared literal, so no heap words are used for it.
            if (el.empty())
                return QRTS_GLOBAL_LIT_EMPTY_TUPLE;
            Term* hp = qrts_halloc(p, el.size() + 1, 0);
            hp[0] = make_arityval(el.size());
            std::copy(el.begin(), el.end(), hp + 1);
            return make_boxed(hp);
        }
        if (eat("[")) {
            std::vector<Term> el;
            Term tail = NIL;
            if (!eat("]")) {
                do
                    el.push_back(term());
                while (eat(","));
                if (eat("|"))
                    tail = term();
                expect("]");
            }
            // The cells lie in list order but are linked from the end. For [1,2|x] the cell of 2
            // at hp + 2 gets the tail x, then the cell of 1 at hp points to it. With no elements,
            // NIL comes back unchanged.
            Term* hp = qrts_halloc(p, 2 * el.size(), 0);
            for (size_t k = el.size(); k > 0; k--)
                tail = CONS(hp + 2 * (k - 1), el[k - 1], tail);
            return tail;
        }
        // A word in front of a parenthesis is a special form, with or without blanks between them;
        // otherwise it is an atom. Atoms that start with another character need single quotes.
        if (islower((unsigned char)c)) {
            std::string n = name();
            if (peek() == '(')
                return special(n);
            return atom_of(n);
        }
        fail("unexpected character");
        return NIL;
    }

    // Text in double quotes is a list of its byte values, two words a cell, and the empty text is
    // NIL.
    Term build_string(const std::string& str)
    {
        if (str.empty())
            return NIL;
        Term* hp = qrts_halloc(p, 2 * str.size(), 0);
        return qrts_bld_string_n(&hp, nullptr, (const byte*)str.data(), (Sint)str.size());
    }
};

// Declared ahead because seq_text and text_of call each other.
void text_of(std::string& out, Term t);

void seq_text(std::string& out, const Term* el, Uint n)
{
    for (Uint k = 0; k < n; k++) {
        if (k)
            out += ",";
        text_of(out, el[k]);
    }
}

void text_of(std::string& out, Term t)
{
    char buf[64];
    if (is_small(t)) {
        snprintf(buf, sizeof buf, "%lld", (long long)signed_val(t));
        out += buf;
    } else if (is_atom(t)) {
        AtomEntry* ae = atom_tab(atom_val(t));
        out += "'" + std::string((const char*)qrts_atom_get_name(ae), (size_t)ae->len) + "'";
    } else if (is_nil(t)) {
        out += "[]";
    } else if (is_internal_pid(t)) {
        snprintf(buf, sizeof buf, "<pid %llx>", (unsigned long long)internal_pid_data(t));
        out += buf;
    } else if (is_internal_port(t)) {
        snprintf(buf, sizeof buf, "<port %llx>", (unsigned long long)internal_port_data(t));
        out += buf;
    } else if (is_list(t)) {
        out += "[";
        bool first = true;
        // The loop follows the tail, so only nested elements add to the call depth.
        for (; is_list(t); t = CDR(list_val(t))) {
            if (!first)
                out += ",";
            first = false;
            text_of(out, CAR(list_val(t)));
        }
        if (!is_nil(t)) {
            out += "|";
            text_of(out, t);
        }
        out += "]";
    } else if (is_tuple(t)) {
        out += "{";
        seq_text(out, tuple_val(t) + 1, arityval(boxed_header(t)));
        out += "}";
    } else if (is_float(t)) {
        // 17 significant digits tell any two different doubles apart. A whole value has no point,
        // so 1.0 reads like the integer 1.
        snprintf(buf, sizeof buf, "%.17g", float_val(t));
        out += buf;
    } else if (is_big(t)) {
        out += big_sign(t) ? "-0x" : "0x";
        // Highest digit first, each padded to 16 hex places: 2^64 is a 1 after fifteen zeros, then
        // sixteen zeros more.
        for (Uint k = big_arity(t); k > 0; k--) {
            snprintf(buf, sizeof buf, "%016llx", (unsigned long long)big_digits(t)[k - 1]);
            out += buf;
        }
    } else if (is_bitstring(t)) {
        byte* base;
        Uint offset, size;
        qrts_get_bitstring(t, &base, &offset, &size);
        out += "<<";
        for (Uint k = 0; k < size; k++)
            out += ((base[(offset + k) / 8] >> (7 - (offset + k) % 8)) & 1) ? '1' : '0';
        out += ">>";
    } else if (is_map(t)) {
        out += "#{";
        bool first = true;
        auto pair = [&](const Term* kv) {
            if (!first)
                out += ",";
            first = false;
            text_of(out, kv[0]);
            out += "=>";
            text_of(out, kv[1]);
        };
        if (is_flatmap(t)) {
            Flatmap* mp = flatmap_val(t);
            for (Uint k = 0; k < mp->size; k++) {
                // A flatmap keeps keys and values apart, so the two are put side by side as the
                // cursor gives them for a hashmap. Hashmap pairs come in the cursor's order, which
                // need not be key order.
                Term kv[2] = {flatmap_get_keys(mp)[k], mp->values[k]};
                pair(kv);
            }
        } else {
            QrtsHashmapCursor c;
            qrts_hashmap_cursor_init(&c, t);
            while (const Term* kv = qrts_hashmap_cursor_next(&c))
                pair(kv);
        }
        out += "}";
    } else if (is_ref(t)) {
        // Refs, funs and external pids and ports show only their kind, so two different ones have
        // the same text.
        out += is_internal_ref(t) ? "<ref>" : "<xref>";
    } else if (is_any_fun(t)) {
        out += "<fun>";
    } else if (is_pid(t) || is_port(t)) {
        // Internal pids and ports were handled further up, so only external ones get here.
        out += "<external>";
    } else {
        snprintf(buf, sizeof buf, "<word %llx>", (unsigned long long)t);
        out += buf;
    }
}

}  // namespace

// Both steps look first whether they are needed, so any number of tests can call this.
void test_terms_init(void)
{
    if (is_non_value(QRTS_GLOBAL_LIT_EMPTY_TUPLE))
        init_global_literals();
    if (!qrts_this_node)
        qrts_this_node = test_node_entry("nonode@nohost", 0);
}

NodeEntry* test_node_entry(const char* name, Uint32 creation)
{
    auto& e = node_entries()[{name, creation}];
    if (!e) {
        e.reset(new NodeEntry{});
        // The entry has not been handed out yet, so no ordering is needed for the store.
        e->refc.store(Sint64(1) << 40, std::memory_order_relaxed);
        e->sysname = atom_of(name);
        e->creation = creation;
    }
    return e.get();
}

Term test_bitstring(process* p, const byte* bytes, Uint bits, Uint offset)
{
    static const byte nothing = 0;
    // An empty vector may give a null pointer; the copying functions get a valid address even for
    // 0 bits.
    if (!bytes)
        bytes = &nothing;
    if (offset == 0)
        return qrts_new_bitstring_from_data(p, bits, bytes);
    byte* data;
    Term storage = qrts_new_bitstring(p, offset + bits, &data);
    // The bits around the copied ones are filled with a pattern that is not zero, so a reader that
    // ignores the offset or runs past the size gets wrong bits instead of harmless zeros. With
    // offset 3 and 5 bits, one byte is filled and its last 5 bits are overwritten.
    memset(data, 0xA5, (offset + bits + 7) / 8);
    qrts_copy_bits_fwd(bytes, 0, data, offset, bits);
    // A large bitstring may itself come back as a SubBits. The new one must refer to the object
    // that holds the bytes, not to another view.
    Term orig = is_sub_bits(storage) ? sub_bits_val(storage)->orig : storage;
    Term* hp = qrts_halloc(p, SUB_BITS_SIZE, 0);
    qrts_init_sub_bits((SubBits*)hp, QRTS_SUB_BITS_PLAIN, data, offset, bits, orig);
    return make_boxed(hp);
}

Term test_term(process* p, const std::string& text)
{
    Parser ps{p, text};
    Term t = ps.term();
    ps.skip_ws();
    // Blanks after the term are allowed, anything else is an error. If the parse had already
    // failed, this adds no second report.
    if (ps.i != text.size())
        ps.fail("trailing text");
    return ps.failed ? NIL : t;
}

std::string test_term_text(Term t)
{
    std::string out;
    text_of(out, t);
    return out;
}
