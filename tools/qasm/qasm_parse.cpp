// Reading a listing: tokens, terms, operands and statements.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "drux/code/drux_ops.h"
#include "tools/qasm/qasm_listing.h"

namespace qasm {
namespace {

// Turns the text of a listing into a Listing in two passes. The lexer first splits the whole text
// into tokens, dropping comments and the newlines inside brackets, so that a remaining newline
// ends a statement. The parser then walks the tokens by recursive descent: run handles one
// statement at a time, operand reads the arguments of instructions, and term reads nested data for
// literals, attributes and chunks. Labels and function references stay symbolic. The first error
// throws a ListingError with its line and ends the parse.
enum TokKind { T_END, T_NEWLINE, T_NAME, T_QATOM, T_INT, T_FLOAT, T_STRING, T_LABEL, T_HASHINT, T_PUNCT };

struct Token {
    TokKind kind;
    std::string text;             // names, atoms (UTF-8), numbers, labels, punctuation
    std::vector<uint32_t> chars;  // strings
    int line;
    // True when blanks or a comment stand before the token. The parser needs it to tell a call
    // form such as lit(5) from an atom followed by an operand list.
    bool space_before;
};

// Being noreturn, it lets functions that return a value end in a call to it.
[[noreturn]] void fail(int line, const std::string& message) { throw ListingError{line, message}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '@';
}

// Keeps a reference to the text, which must outlive the lexer. The members i and line move forward
// together, and depth counts the brackets open at the current position.
class Lexer {
public:
    explicit Lexer(const std::string& text) : s(text) {}

    std::vector<Token> run()
    {
        std::vector<Token> out;
        while (true) {
            bool space = skip_space();
            if (i >= s.size()) {
                // The extra newline closes a last statement that has none of its own, and T_END
                // gives the parser a token it can never step past.
                out.push_back({T_NEWLINE, "", {}, line, space});
                out.push_back({T_END, "", {}, line, space});
                return out;
            }
            Token t = next();
            t.space_before = space;
            // A statement can span lines while a bracket is open. The newline has already been
            // counted by next, so later tokens still carry the right line.
            if (t.kind == T_NEWLINE && depth > 0)
                continue;
            out.push_back(t);
        }
    }

private:
    const std::string& s;
    size_t i = 0;
    int line = 1;
    int depth = 0;

    // Newlines are left alone because they are tokens. A comment stops just before its newline, so
    // a statement with a trailing comment still ends there. Skipping the carriage return lets
    // files with CRLF line ends read the same.
    bool skip_space()
    {
        bool any = false;
        while (i < s.size()) {
            if (s[i] == ' ' || s[i] == '\t' || s[i] == '\r') {
                i++;
            } else if (s[i] == ';') {
                while (i < s.size() && s[i] != '\n')
                    i++;
            } else {
                break;
            }
            any = true;
        }
        return any;
    }

    // Decodes one character and moves past it. Surrogates and values above 0x10FFFF pass here;
    // quoted rejects them in strings.
    uint32_t utf8_char()
    {
        unsigned char c = (unsigned char)s[i];
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!n || i + n > s.size())
            fail(line, "invalid UTF-8 in the listing");
        // The mask strips the length bits from the lead byte. For C3 A9, n is 2 and the mask 0x1F,
        // which leaves 3; the next byte adds 0x29, giving 0xE9.
        uint32_t v = n == 1 ? c : c & (0x7F >> n);
        for (int k = 1; k < n; k++) {
            unsigned char d = (unsigned char)s[i + k];
            if ((d & 0xC0) != 0x80)
                fail(line, "invalid UTF-8 in the listing");
            v = (v << 6) | (d & 0x3F);
        }
        // Indexed by length, the smallest value that needs that many bytes. C0 80 decodes to 0,
        // below 0x80, and is refused as an overlong form.
        static const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (v < shortest[n])
            fail(line, "invalid UTF-8 in the listing");
        i += n;
        return v;
    }

    uint32_t hex(size_t from, size_t to)
    {
        // Six digits at most keep the value within 24 bits. Whether it is a real code point is for
        // the caller to check.
        if (from == to || to - from > 6)
            fail(line, "bad \\x escape");
        uint32_t v = 0;
        for (size_t k = from; k < to; k++) {
            char c = s[k];
            int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0)
                fail(line, "bad \\x escape");
            v = v * 16 + (uint32_t)d;
        }
        return v;
    }

    std::vector<uint32_t> quoted(char q)
    {
        std::vector<uint32_t> chars;
        // Steps over the opening quote, on which the caller left i. A raw newline is refused
        // inside the quotes, so line needs no update in this function.
        i++;
        while (true) {
            if (i >= s.size() || s[i] == '\n')
                fail(line, std::string("unterminated ") + (q == '"' ? "string" : "quoted atom"));
            if (s[i] == q) {
                i++;
                // A string is a list of code points. A quoted atom is checked
                // as UTF-8 once it is complete.
                if (q == '"')
                    for (uint32_t c : chars)
                        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
                            // The largest value that can arrive is six hex digits long, so the
                            // text always fits the buffer.
                            char text[24];
                            snprintf(text, sizeof text, "\\x{%X}", c);
                            fail(line, std::string("the string holds ") + text + ", which is not a code point");
                        }
                return chars;
            }
            if (s[i] != '\\') {
                chars.push_back(utf8_char());
                continue;
            }
            if (i + 1 >= s.size())
                fail(line, "bad escape");
            char e = s[i + 1];
            i += 2;
            switch (e) {
            case 'n': chars.push_back('\n'); break;
            case 't': chars.push_back('\t'); break;
            case 'r': chars.push_back('\r'); break;
            case '\\': chars.push_back('\\'); break;
            case '"': chars.push_back('"'); break;
            case '\'': chars.push_back('\''); break;
            case 'x':
                if (i < s.size() && s[i] == '{') {
                    size_t close = s.find('}', i);
                    if (close == std::string::npos)
                        fail(line, "bad \\x escape");
                    chars.push_back(hex(i + 1, close));
                    i = close + 1;
                } else {
                    // Without braces exactly two digits are taken: \x414 is the character 0x41
                    // followed by a plain 4.
                    if (i + 2 > s.size())
                        fail(line, "bad \\x escape");
                    chars.push_back(hex(i, i + 2));
                    i += 2;
                }
                break;
            default:
                fail(line, std::string("unknown escape \\") + e);
            }
        }
    }

    // Reads an optional minus sign and the digits after it. Callers look ahead for a digit first,
    // so the result is never empty or a lone sign.
    std::string number()
    {
        size_t start = i;
        if (s[i] == '-')
            i++;
        while (i < s.size() && is_digit(s[i]))
            i++;
        return s.substr(start, i - start);
    }

    Token next()
    {
        char c = s[i];
        if (c == '\n') {
            i++;
            // The newline token carries the number of the line it ends; the increment applies to
            // the tokens after it.
            return {T_NEWLINE, "", {}, line++, false};
        }
        // A bare name must start with a lower-case letter. Any other atom has to be quoted.
        if (c >= 'a' && c <= 'z') {
            size_t start = i;
            while (i < s.size() && is_name_char(s[i]))
                i++;
            return {T_NAME, s.substr(start, i - start), {}, line, false};
        }
        if (c == '\'') {
            std::string text;
            for (uint32_t ch : quoted('\''))
                append_utf8(text, ch);
            return {T_QATOM, text, {}, line, false};
        }
        if (c == '"') {
            std::vector<uint32_t> chars = quoted('"');
            return {T_STRING, "", chars, line, false};
        }
        if (is_digit(c) || (c == '-' && i + 1 < s.size() && is_digit(s[i + 1]))) {
            std::string text = number();
            // A float needs digits on both sides of the point, and an exponent is read only after
            // a fraction. So 1.0e5 is one float, while 1e5 splits into the integer 1 and the name
            // e5.
            if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
                i++;
                text += "." + number();
                if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
                    text += "e";
                    i++;
                    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
                        text += s[i++];
                    if (i >= s.size() || !is_digit(s[i]))
                        fail(line, "bad float");
                    text += number();
                }
                return {T_FLOAT, text, {}, line, false};
            }
            return {T_INT, text, {}, line, false};
        }
        if (c == '@') {
            size_t start = ++i;
            // The @ is a name character elsewhere but ends a label here, so @a@b is two labels. A
            // label may start with a digit, unlike a name.
            while (i < s.size() && is_name_char(s[i]) && s[i] != '@')
                i++;
            if (i == start)
                fail(line, "a label needs a name after @");
            return {T_LABEL, s.substr(start, i - start), {}, line, false};
        }
        if (c == '#') {
            // Opens a map and raises the depth here, because the closing brace is an ordinary }
            // and lowers it further down.
            if (i + 1 < s.size() && s[i + 1] == '{') {
                i += 2;
                depth++;
                return {T_PUNCT, "#{", {}, line, false};
            }
            i++;
            if (i < s.size() && (is_digit(s[i]) || (s[i] == '-' && i + 1 < s.size() && is_digit(s[i + 1]))))
                return {T_HASHINT, number(), {}, line, false};
            fail(line, "# must be followed by an integer or {");
        }
        // Tried before the single characters. A lone <, > or = matches neither list and is an
        // error.
        static const char* const two[] = {"<<", ">>", "=>"};
        for (const char* p : two) {
            if (s.compare(i, 2, p) == 0) {
                i += 2;
                depth += p[0] == '<' ? 1 : p[0] == '>' ? -1 : 0;
                return {T_PUNCT, p, {}, line, false};
            }
        }
        if (strchr("{}[](),|:/", c)) {
            i++;
            if (strchr("{[(", c))
                depth++;
            else if (strchr("}])", c))
                depth--;
            return {T_PUNCT, std::string(1, c), {}, line, false};
        }
        fail(line, std::string("unexpected character '") + c + "'");
    }
};

// Accepts the prefix followed by one to nine digits without a leading zero: x0 and x10 are
// registers, while x01 and x are not and end up as plain atoms. n is meaningful only when the
// result is true.
bool register_name(const std::string& s, const char* prefix, uint64_t& n)
{
    size_t k = strlen(prefix);
    if (s.compare(0, k, prefix) != 0 || s.size() == k || s.size() > k + 9)
        return false;
    n = 0;
    for (size_t j = k; j < s.size(); j++) {
        if (!is_digit(s[j]))
            return false;
        n = n * 10 + (uint64_t)(s[j] - '0');
    }
    return !(s.size() > k + 1 && s[k] == '0');
}

// Reads with one or two tokens of lookahead and never goes back. The token vector does not change
// after construction, so references returned by peek stay valid after take moves on.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : t(std::move(tokens)) {}

    Listing run()
    {
        Listing l;
        // The function that labels and instructions are added to. It stays current until the next
        // function directive, since functions have no end marker.
        Function* fn = nullptr;
        while (peek().kind != T_END) {
            if (accept_newline())
                continue;
            const Token& first = peek();
            int line = first.line;
            // A label at the start of a statement is a definition only when a colon follows. The
            // instruction it records keeps opcode 0, and nothing else may share its line.
            if (first.kind == T_LABEL && peek(1).text == ":" && peek(1).kind == T_PUNCT) {
                if (!fn)
                    fail(line, "a label must be inside a function");
                Instruction ins;
                ins.label = take().text;
                take();
                ins.line = line;
                fn->body.push_back(ins);
                end_statement();
                continue;
            }
            if (first.kind != T_NAME)
                fail(line, "expected a directive or an instruction");
            // The directive words are compared before the opcode table is searched, so an
            // instruction with the same name as a directive could not be reached.
            std::string word = take().text;
            if (word == "module") {
                // Lines count from 1, so module_line also shows that a name was given when that
                // name is the empty atom ''.
                if (!l.module.empty() || l.module_line)
                    fail(line, "the module is named twice");
                l.module = atom_name();
                l.module_line = line;
            } else if (word == "export") {
                // One directive can list several exports, separated by blanks, and needs at least
                // one. export_lines gets an entry with each export, so the two vectors share their
                // indexes.
                do {
                    std::string name = atom_name();
                    expect("/");
                    l.exports.push_back({name, unsigned_int()});
                    l.export_lines.push_back(line);
                } while (peek().kind != T_NEWLINE);
            } else if (word == "attributes" || word == "compile_info") {
                bool& has = word == "attributes" ? l.has_attributes : l.has_compile_info;
                if (has)
                    fail(line, word + " given twice");
                has = true;
                (word == "attributes" ? l.attributes : l.compile_info) = term();
            } else if (word == "strings") {
                if (peek().kind != T_STRING)
                    fail(line, "strings needs a string");
                // Repeated strings directives append to one another, in the order of the listing.
                l.strings += bytes_of(take().chars, line);
            } else if (word == "literals") {
                if (peek().kind != T_NAME || peek().text != "compressed")
                    fail(line, "expected 'literals compressed'");
                take();
                l.compress_literals = true;
            } else if (word == "line_flags") {
                uint64_t v = unsigned_int();
                if (v > 0xFFFFFFFF)
                    fail(line, "line_flags is a 32-bit word");
                // A repeated directive replaces the earlier value, unlike attributes, which may be
                // given once only.
                l.line_flags = (uint32_t)v;
                l.has_line_flags = true;
            } else if (word == "chunk") {
                if (peek().kind != T_STRING || peek().chars.size() != 4)
                    fail(line, "a chunk needs a four-character identifier");
                // bytes_of turns each character into one byte, so four characters make the
                // four-byte identifier that the container requires.
                std::string id = bytes_of(take().chars, line);
                Term data = term();
                // A quoted string parses as a list and is refused here; the data has to be written
                // as <<"abc">>. The bit count must also come to whole bytes.
                if (data.kind != Term::BITS || data.bits % 8)
                    fail(line, "the chunk's data must be a binary");
                l.raw_chunks.push_back({id, std::vector<uint8_t>(data.text.begin(), data.text.end())});
            } else if (word == "function") {
                Function f;
                f.line = line;
                f.name = atom_name();
                expect("/");
                f.arity = unsigned_int();
                if (peek().kind == T_NAME && peek().text == "loc") {
                    f.has_loc = true;
                    f.loc = operand();
                }
                l.functions.push_back(f);
                // Taken anew after each push_back, because growth of the vector may move the
                // functions and leave the old pointer dangling.
                fn = &l.functions.back();
            } else {
                // Looked up before the check for a current function, so a misspelled directive is
                // reported as an unknown instruction wherever it stands.
                int opcode = find_opcode(word, line);
                if (!fn)
                    fail(line, "instruction " + word + " outside a function");
                Instruction ins;
                ins.opcode = opcode;
                ins.line = line;
                // Takes whatever operands the line holds. Their number and kinds are not compared
                // with the opcode here.
                while (peek().kind != T_NEWLINE)
                    ins.operands.push_back(operand());
                fn->body.push_back(ins);
            }
            end_statement();
        }
        if (!l.module_line)
            fail(1, "the listing does not name its module (module NAME)");
        return l;
    }

private:
    std::vector<Token> t;
    size_t pos = 0;

    // Looking beyond the end yields the final T_END token, so lookahead needs no bounds check.
    const Token& peek(size_t k = 0) const { return t[std::min(pos + k, t.size() - 1)]; }
    // Returns a copy and does not move past T_END, so repeated calls at the end are harmless.
    Token take() { return t[pos < t.size() - 1 ? pos++ : pos]; }
    bool accept_newline()
    {
        if (peek().kind != T_NEWLINE)
            return false;
        take();
        return true;
    }
    void end_statement()
    {
        if (peek().kind != T_NEWLINE)
            fail(peek().line, "unexpected '" + describe(peek()) + "' at the end of the line");
        take();
    }
    static std::string describe(const Token& k)
    {
        switch (k.kind) {
        case T_STRING: return "\"...\"";
        case T_LABEL: return "@" + k.text;
        case T_HASHINT: return "#" + k.text;
        default: return k.text;
        }
    }
    // Compares the kind as well as the text, so that the quoted atom '(' is not taken for a
    // parenthesis.
    bool is_punct(const char* p, size_t k = 0) const { return peek(k).kind == T_PUNCT && peek(k).text == p; }
    void expect(const char* p)
    {
        if (!is_punct(p))
            fail(peek().line, std::string("expected '") + p + "' but found '" + describe(peek()) + "'");
        take();
    }

    static int find_opcode(const std::string& name, int line)
    {
        // Starts at 1 because opcode 0 stands for a label definition in an Instruction.
        for (int op = 1; op <= DRUX_MAX_FILE_OPCODE; op++) {
            if (name == gen_opc[op].name) {
                if (op == DRUX_GENOP_label_1 || op == DRUX_GENOP_func_info_3 || op == DRUX_GENOP_int_code_end_0)
                    fail(line, name + " is written by the assembler, not in the listing");
                return op;
            }
        }
        // A second pass over the higher opcodes, which serves only to give a more exact error; it
        // never returns one of them.
        for (int op = DRUX_MAX_FILE_OPCODE + 1; op < DRUX_NUM_GENERIC_OPS; op++)
            if (name == gen_opc[op].name)
                fail(line, name + " exists only inside the loader and cannot appear in a module file");
        fail(line, "unknown instruction " + name);
    }

    // Makes one byte from each code point rather than encoding as UTF-8: 0xE9 becomes the single
    // byte E9, and anything above 255 fails.
    static std::string bytes_of(const std::vector<uint32_t>& chars, int line)
    {
        std::string out;
        for (uint32_t c : chars) {
            if (c > 255)
                fail(line, "a byte string holds characters up to 255 only");
            out.push_back((char)c);
        }
        return out;
    }

    // Bare and quoted atoms are equal here, so a function named with a capital or a blank can be
    // written in quotes. The result may be empty.
    std::string atom_name()
    {
        const Token& k = peek();
        if (k.kind != T_NAME && k.kind != T_QATOM)
            fail(k.line, "expected an atom but found '" + describe(k) + "'");
        return take().text;
    }

    uint64_t unsigned_int()
    {
        const Token& k = peek();
        // The sign is tested on the text, so -0 is refused too.
        if (k.kind != T_INT || k.text[0] == '-')
            fail(k.line, "expected a non-negative integer but found '" + describe(k) + "'");
        BigInt b;
        int64_t v;
        BigInt::from_decimal(take().text, b);
        // Going through a signed 64-bit integer sets the limit of 2^63 - 1, the largest value
        // compact_get returns for an unsigned term without marking it wide.
        if (!b.to_int64(v))
            fail(k.line, "the number " + k.text + " is too large (at most 2^63 - 1)");
        return (uint64_t)v;
    }

    // Terms

    Term term()
    {
        // Each call consumes one complete term and leaves the token after it as the next. A comma
        // must be followed by another term, so a trailing comma fails in every kind of bracket.
        const Token& k = peek();
        int line = k.line;
        Term r;
        switch (k.kind) {
        case T_INT:
            r.kind = Term::INTEGER;
            BigInt::from_decimal(take().text, r.integer);
            return r;
        case T_FLOAT:
            r.kind = Term::FLOAT;
            r.flt = strtod(take().text.c_str(), nullptr);
            if (!std::isfinite(r.flt))
                fail(line, "float out of range");
            return r;
        case T_NAME:
        case T_QATOM:
            return Term::make_atom(take().text);
        case T_STRING: {
            std::vector<uint32_t> chars = take().chars;
            // A string is shorthand for a list of its code points. "ab" gives the elements 97, 98
            // and nil, and the empty string is nil itself rather than a list with only a tail.
            if (chars.empty())
                return Term::make_nil();
            r.kind = Term::LIST;
            for (uint32_t c : chars)
                r.elements.push_back(Term::make_int(c));
            r.elements.push_back(Term::make_nil());
            return r;
        }
        case T_PUNCT:
            break;
        default:
            fail(line, "expected a term but found '" + describe(k) + "'");
        }
        if (is_punct("{")) {
            take();
            r.kind = Term::TUPLE;
            if (!is_punct("}")) {
                do
                    r.elements.push_back(term());
                while (accept(","));
            }
            expect("}");
            return r;
        }
        if (is_punct("[")) {
            take();
            if (accept("]"))
                return Term::make_nil();
            r.kind = Term::LIST;
            do
                r.elements.push_back(term());
            while (accept(","));
            // The last element of a LIST is its tail: [1,2] stores 1, 2, nil, and [1|2] stores 1,
            // 2. Code that walks the elements must treat the last one apart.
            r.elements.push_back(accept("|") ? term() : Term::make_nil());
            expect("]");
            return r;
        }
        if (is_punct("#{")) {
            take();
            r.kind = Term::MAP;
            if (!is_punct("}")) {
                do {
                    Term key = term();
                    // Keys sit at even indexes with their values right after them, hence the step
                    // of 2. Each new key is compared with all earlier ones.
                    for (size_t j = 0; j < r.elements.size(); j += 2)
                        if (r.elements[j] == key)
                            fail(line, "the map has the key " + term_to_text(key) + " twice");
                    r.elements.push_back(key);
                    expect("=>");
                    r.elements.push_back(term());
                } while (accept(","));
            }
            expect("}");
            return r;
        }
        if (is_punct("<<")) {
            take();
            r.kind = Term::BITS;
            if (!is_punct(">>")) {
                do
                    segment(r);
                while (accept(","));
            }
            expect(">>");
            return r;
        }
        fail(line, "expected a term but found '" + describe(k) + "'");
    }

    bool accept(const char* p)
    {
        if (!is_punct(p))
            return false;
        take();
        return true;
    }

    static void put_bits(Term& r, uint64_t value, unsigned size)
    {
        // Writes from the highest bit down and continues in a byte that is partly filled. A 3-bit
        // 5 into an empty term gives A0 with bits at 3, and the next segment starts at bit 4 of
        // that byte. Unused low bits stay zero.
        for (unsigned b = size; b-- > 0;) {
            if (r.bits % 8 == 0)
                r.text.push_back(0);
            if ((value >> b) & 1)
                r.text.back() = (char)((uint8_t)r.text.back() | (0x80 >> (r.bits % 8)));
            r.bits++;
        }
    }

    void segment(Term& r)
    {
        int line = peek().line;
        if (peek().kind == T_STRING) {
            // Characters in a string segment take 8 bits each and need not start on a byte
            // boundary. A size cannot follow the string.
            for (char c : bytes_of(take().chars, line))
                put_bits(r, (uint8_t)c, 8);
            return;
        }
        if (peek().kind != T_INT)
            fail(line, "a bitstring segment is an integer or a string");
        BigInt b;
        BigInt::from_decimal(take().text, b);
        unsigned size = 8;
        if (accept(":")) {
            uint64_t s = unsigned_int();
            if (s < 1 || s > 64)
                fail(line, "a segment size is 1..64 bits");
            size = (unsigned)s;
        }
        int64_t v;
        bool fits = b.to_int64(v);
        if (fits && size < 64)
            fits = v >= -((int64_t)1 << (size - 1)) && v < ((int64_t)1 << size);
        if (!fits)
            fail(line, "the value " + b.to_decimal() + " does not fit in " + std::to_string(size) + " bits");
        // Only the low bits of the two's complement pattern are written, so -1:4 and 15:4 both
        // produce 1111.
        put_bits(r, (uint64_t)v, size);
    }

    // Operands

    bool call_form(const char* name) const
    {
        // The parenthesis must touch the name. With a blank, as in lit (x0), the name is an atom
        // operand and the parenthesis opens a separate operand list.
        return peek().kind == T_NAME && peek().text == name && is_punct("(", 1) && !peek(1).space_before;
    }

    Operand operand()
    {
        // Reads exactly one operand. The token kind settles most cases, and only bare or quoted
        // names go on to the tests after the switch.
        const Token& k = peek();
        Operand o;
        o.line = k.line;
        uint64_t n;
        switch (k.kind) {
        case T_INT:
            // 5 and #5 are different operands: the first is an unsigned word limited to 63 bits,
            // the second an integer term of any size, which may be negative.
            if (k.text[0] == '-')
                fail(k.line, "a bare number is an unsigned word; write an integer term as #" + k.text);
            o.kind = Operand::UNSIGNED;
            o.num = unsigned_int();
            return o;
        case T_HASHINT:
            o.kind = Operand::INTEGER;
            o.term.kind = Term::INTEGER;
            BigInt::from_decimal(take().text, o.term.integer);
            return o;
        case T_LABEL:
            o.kind = Operand::LABEL;
            o.name = take().text;
            // @none stands for no label, but @none/2 still refers to the entry of a function
            // called none.
            if (o.name == "none" && !is_punct("/")) {
                o.kind = Operand::NOLABEL;
            } else if (is_punct("/") && !peek().space_before) {
                take();
                o.fun_ref = true;
                o.fun = o.name;
                o.arity = unsigned_int();
            }
            return o;
        case T_FLOAT:
        case T_STRING:
            // The empty string denotes the same term as [], so both give an EMPTY_LIST operand
            // instead of a literal.
            if (k.kind == T_STRING && k.chars.empty()) {
                take();
                o.kind = Operand::EMPTY_LIST;
                return o;
            }
            o.kind = Operand::LITERAL;
            o.term = term();
            return o;
        case T_QATOM:
        case T_NAME:
            break;
        case T_PUNCT:
            if (is_punct("[") && is_punct("]", 1)) {
                take();
                take();
                o.kind = Operand::EMPTY_LIST;
                return o;
            }
            if (is_punct("{") || is_punct("[") || is_punct("#{") || is_punct("<<")) {
                o.kind = Operand::LITERAL;
                o.term = term();
                return o;
            }
            if (is_punct("(")) {
                take();
                o.kind = Operand::LIST;
                while (!accept(")")) {
                    // Newlines inside an open parenthesis were dropped by the lexer, but the one
                    // it adds at the end of the text remains and shows that the list was never
                    // closed.
                    if (peek().kind == T_NEWLINE || peek().kind == T_END)
                        fail(o.line, "unterminated operand list");
                    if (is_punct("("))
                        fail(peek().line, "operand lists do not nest");
                    o.elems.push_back(operand());
                }
                return o;
            }
            [[fallthrough]];
        default:
            fail(k.line, "unexpected '" + describe(k) + "' where an operand belongs");
        }

        // Quoted atoms skip these tests, so 'x0' is an atom while x0 is a register.
        if (k.kind == T_NAME) {
            if (register_name(k.text, "fr", n)) {
                take();
                o.kind = Operand::FREG;
                o.num = n;
                return o;
            }
            if (register_name(k.text, "x", n) || register_name(k.text, "y", n)) {
                o.kind = k.text[0] == 'x' ? Operand::XREG : Operand::YREG;
                take();
                o.num = n;
                return o;
            }
            // Makes a literal out of a term that would otherwise become another operand: lit(foo)
            // is a literal, foo alone an atom.
            if (call_form("lit")) {
                take();
                take();
                o.kind = Operand::LITERAL;
                o.term = term();
                expect(")");
                return o;
            }
            if (call_form("typed")) {
                take();
                take();
                o.kind = Operand::TYPED;
                // The register is read through operand itself and its kind checked afterwards. It
                // is kept in elems, which leaves num free for the type index.
                Operand reg = operand();
                if (reg.kind != Operand::XREG && reg.kind != Operand::YREG)
                    fail(o.line, "typed() takes an x or y register");
                o.elems.push_back(reg);
                expect(",");
                o.num = unsigned_int();
                expect(")");
                return o;
            }
            if (call_form("loc")) {
                take();
                take();
                o.kind = Operand::LOC;
                // loc("a", 12) names a file, while loc(12) leaves has_file false and means the
                // module's own. The file name is stored as UTF-8.
                if (peek().kind == T_STRING) {
                    std::vector<uint32_t> chars = take().chars;
                    for (uint32_t c : chars)
                        append_utf8(o.name, c);
                    o.has_file = true;
                    expect(",");
                }
                o.num = unsigned_int();
                expect(")");
                return o;
            }
            if (call_form("lambda")) {
                take();
                take();
                o.kind = Operand::LAMBDA;
                o.fun = atom_name();
                expect("/");
                o.arity = unsigned_int();
                expect(",");
                o.num = unsigned_int();
                // The third number is optional. When it is left out, has_uniq stays false, which
                // keeps an explicit 0 distinct from no value.
                if (accept(",")) {
                    uint64_t u = unsigned_int();
                    if (u > 0xFFFFFFFF)
                        fail(o.line, "a lambda's unique value is a 32-bit word");
                    o.has_uniq = true;
                    o.uniq = (uint32_t)u;
                }
                expect(")");
                return o;
            }
            if (call_form("alloc")) {
                take();
                take();
                o.kind = Operand::ALLOC;
                while (!accept(")")) {
                    std::string kind = atom_name();
                    // Code 3 only marks an unknown word and is refused at once. The pairs follow
                    // each other without commas, as in alloc(words 3 floats 1), and are kept in
                    // the order written.
                    uint64_t code = kind == "words" ? 0 : kind == "floats" ? 1 : kind == "funs" ? 2 : 3;
                    if (code == 3)
                        fail(o.line, "alloc() counts words, floats or funs, not " + kind);
                    o.alloc.push_back({code, unsigned_int()});
                }
                return o;
            }
            if (call_form("string")) {
                take();
                take();
                o.kind = Operand::STRING;
                if (peek().kind != T_STRING)
                    fail(o.line, "string() takes a string");
                // Held as raw bytes, one per character, unlike the file name in loc, which is
                // UTF-8.
                o.name = bytes_of(take().chars, o.line);
                expect(")");
                return o;
            }
        }
        std::string name = take().text;
        // A colon after the atom makes it the module of an import, as in lists:map/2. A module
        // whose name looks like a register must be quoted, since x0 has already been returned as
        // one above.
        if (is_punct(":")) {
            take();
            o.kind = Operand::IMPORT;
            o.module = name;
            o.fun = atom_name();
            expect("/");
            o.arity = unsigned_int();
            return o;
        }
        o.kind = Operand::ATOM;
        o.term = Term::make_atom(name);
        return o;
    }
};

}  // namespace

Listing parse_listing(const std::string& text)
{
    // The whole text is split into tokens before any statement is parsed, so a bad character near
    // the end is reported ahead of a syntax error near the start.
    return Parser(Lexer(text).run()).run();
}

}  // namespace qasm
