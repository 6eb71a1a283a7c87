// The assembler: from a parsed listing to the bytes of a module file.
//
// Every table is derived in one walk over the listing in a fixed order (the
// module name, the exports, then the functions and their instructions in
// order), so the same listing always gives the same file, and a disassembled
// file, which prints the same walk back, assembles to the same bytes.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "drux/code/drux_ops.h"
#include "tools/qasm/qasm.h"
#include "tools/qasm/qasm_format.h"
#include "tools/qasm/qasm_listing.h"

namespace qasm {
namespace {

// Limits of the module format that the reader enforces.
constexpr uint64_t MAX_REG = 1023;
// This bounds one alloc() count before weighting, while MAX_ALLOC_SUM bounds the weighted total. A
// single count of 715827882 passes both limits even when it counts twice, as 1431655764.
constexpr uint64_t MAX_ALLOC_COUNT = 715827882;
constexpr uint64_t MAX_ALLOC_SUM = 0x7FFFFFFF;
constexpr uint64_t MAX_ATOM_CHARS = 255;
// Measured in bytes, unlike the atom limit, which is in characters; it keeps a name's length
// within the two bytes that line_chunk writes for it.
constexpr uint64_t MAX_FILE_NAME_BYTES = 0x7FFF;
constexpr uint64_t MAX_LINE = 0x7FFFFFFF;
// The oldest instruction set the loader accepts: the highest opcode field is
// never written below it.
constexpr int MIN_HIGHEST_OPCODE = 169;

[[noreturn]] void fail(int line, const std::string& message) { throw ListingError{line, message}; }

// Counts characters and checks that the text is valid UTF-8.
bool utf8_chars(const std::string& s, uint64_t& chars)
{
    chars = 0;
    for (size_t i = 0; i < s.size(); chars++) {
        unsigned char c = (unsigned char)s[i];
        // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte (0x80 to 0xBF) matches no pattern and yields 0, which is rejected next
        // together with a sequence cut off by the end of the text.
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!n || i + n > s.size())
            return false;
        // The mask strips the length bits from the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For C3 A9 this leaves 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
        uint32_t v = n == 1 ? c : c & (0x7F >> n);
        for (int k = 1; k < n; k++) {
            if (((unsigned char)s[i + k] & 0xC0) != 0x80)
                return false;
            v = (v << 6) | ((unsigned char)s[i + k] & 0x3F);
        }
        // Smallest code point that needs n bytes, indexed by n. It refuses overlong forms: C0 80
        // decodes to 0, which is below 0x80. Surrogates and values above 0x10FFFF are refused by
        // the same test.
        static const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (v < min[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// Text whose bytes may be anything, printable in a message: bytes outside
// printable ASCII, the quote and the backslash as listing escapes.
std::string escape_bytes(const std::string& s)
{
    std::string out;
    // The loop variable is unsigned so that a byte such as 0xE9 prints as two hex digits and is
    // not sign-extended.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') {
            out.push_back((char)c);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// Identifies a function by name and arity together, so foo/1 and foo/2 are different map keys.
struct FunKey {
    std::string name;
    uint64_t arity;
    bool operator<(const FunKey& o) const { return name != o.name ? name < o.name : arity < o.arity; }
};

// Makes one module from one listing. The tables grow while instructions are encoded and are turned
// into chunks only at the end, so an object is good for a single run(). It holds a reference to
// the listing, which must outlive it.
class Assembler {
public:
    explicit Assembler(const Listing& listing) : l(listing) {}

    std::vector<uint8_t> run()
    {
        // The order of these steps matters. Typed registers are checked against the type count,
        // exports are looked up among the numbered functions, and instructions may refer to labels
        // further on, so all of that must be known before any function is encoded.
        scan_type_chunk();
        number_labels();
        // Interned before any other atom, so the module name gets atom number 1.
        atom(l.module, l.module_line);
        check_exports();
        // The listing's own string data comes first, so its offsets stay as given; STRING operands
        // search it and append only what is not found.
        strings = l.strings;
        for (const Function& f : l.functions)
            encode_function(f);
        // The end marker is pushed without encode_instruction, so the highest opcode has to be
        // updated by hand here.
        highest = std::max(highest, (int)DRUX_GENOP_int_code_end_0);
        code.push_back(DRUX_GENOP_int_code_end_0);
        return write();
    }

private:
    const Listing& l;
    // Labels: per function name -> number; entries and func_info labels.
    std::vector<std::map<std::string, uint64_t>> local_labels;
    // The numbers given to each body label name across all functions. resolve_label uses it for a
    // label outside the current function and needs exactly one number there.
    std::map<std::string, std::vector<uint64_t>> all_labels;
    std::map<FunKey, std::pair<uint64_t, uint64_t>> functions;  // info, entry
    // Starts at 1 because 0 is what a NOLABEL operand is written as. After numbering it is one
    // more than the highest label in use.
    uint64_t label_count = 1;
    const Function* current = nullptr;
    // Position of the function being encoded; local_labels is filled in the same order as
    // l.functions, so one index serves both.
    size_t current_index = 0;

    std::vector<std::string> atoms;
    std::map<std::string, uint64_t> atom_index;
    struct Import {
        uint64_t module, fun, arity;
    };
    std::vector<Import> imports;
    // Keyed by names and not by atom numbers, so that looking up an import does not itself add
    // atoms.
    std::map<std::tuple<std::string, std::string, uint64_t>, uint64_t> import_index;
    // One lambda table row: fun is an atom number, label the function's entry label and free the
    // operand's number of free variables.
    struct Lambda {
        uint64_t fun, arity, label, free;
        uint32_t uniq;
    };
    std::vector<Lambda> lambdas;
    std::map<std::tuple<std::string, uint64_t, uint64_t, uint32_t>, uint64_t> lambda_index;
    std::vector<Term> literals;
    std::vector<std::pair<uint64_t, uint64_t>> line_items;  // (line, file)
    std::vector<std::string> file_names;
    // Counts every line-type instruction, repeats included, whereas line_items holds each distinct
    // location once.
    uint64_t line_instructions = 0;
    std::string strings;
    std::vector<uint8_t> code;
    int highest = 0;
    uint64_t type_count = 0;
    // Stays true unless a version 3 "Type" chunk is found; while true, type indexes are written
    // without a range check.
    bool typed_fallback = true;

    // Returns the atom's number, adding it on first use. Numbers start at 1, leaving 0 for the
    // empty list. They follow the order of first use, so moving a call to this method can change
    // the bytes of the whole file.
    uint64_t atom(const std::string& name, int line)
    {
        auto it = atom_index.find(name);
        if (it != atom_index.end())
            return it->second;
        uint64_t chars;
        if (!utf8_chars(name, chars))
            fail(line, "the atom '" + escape_bytes(name) + "' is not valid UTF-8");
        // The limit is on characters: 255 two-byte characters make 510 bytes and pass, and
        // atom_chunk then switches to its long form.
        if (chars > MAX_ATOM_CHARS)
            fail(line, "the atom '" + name.substr(0, 20) + "...' is longer than 255 characters");
        atoms.push_back(name);
        return atom_index[name] = atoms.size();
    }

    // Numbers all labels ahead of encoding so that forward references resolve. Each function takes
    // its info and entry labels first, then its body labels in order. If the first function has
    // one body label, it uses 1, 2 and 3, and the next function starts at 4.
    void number_labels()
    {
        for (size_t i = 0; i < l.functions.size(); i++) {
            const Function& f = l.functions[i];
            FunKey key{f.name, f.arity};
            if (functions.count(key))
                fail(f.line, "function " + f.name + "/" + std::to_string(f.arity) + " is defined twice");
            uint64_t info = label_count++;
            uint64_t entry = label_count++;
            functions[key] = {info, entry};
            // Seeding the map with these two names lets @info and @entry resolve through the
            // ordinary lookup, each to the current function's own labels.
            std::map<std::string, uint64_t> local{{"info", info}, {"entry", entry}};
            bool instruction_after_label = true;
            bool any_instruction = false;
            int pending_line = f.line;
            for (size_t k = 0; k < f.body.size(); k++) {
                const Instruction& ins = f.body[k];
                // A body item with opcode 0 is a label definition, not an instruction.
                if (ins.opcode) {
                    any_instruction = true;
                    // A line instruction does not satisfy the requirement for an instruction after
                    // a label, so the flag stays down until another opcode follows.
                    if (ins.opcode != DRUX_GENOP_line_1)
                        instruction_after_label = true;
                    continue;
                }
                if (ins.label == "info" || ins.label == "entry" || ins.label == "none")
                    fail(ins.line, "@" + ins.label + " is a reserved label name");
                if (local.count(ins.label))
                    fail(ins.line, "label @" + ins.label + " is defined twice in " + f.name + "/" +
                                       std::to_string(f.arity));
                // Both maps must get the same number, so the counter is advanced only in the
                // second statement.
                local[ins.label] = label_count;
                all_labels[ins.label].push_back(label_count++);
                instruction_after_label = false;
                pending_line = ins.line;
            }
            if (!any_instruction)
                fail(f.line, "function " + f.name + "/" + std::to_string(f.arity) + " has no instructions");
            // The reader takes a label followed by a function head (or the end
            // of the code) for a malformed stream.
            if (!instruction_after_label)
                fail(pending_line, "a label must be followed by an instruction other than line in its function");
            local_labels.push_back(local);
        }
    }

    // A raw "Type" chunk decides how the reader treats the type indexes of
    // typed registers: with version 3 they must name one of its entries,
    // otherwise they are ignored.
    void scan_type_chunk()
    {
        // The first word is the version and the second the number of entries; the size test covers
        // both reads. A version 3 chunk with 5 entries therefore permits type indexes 0 to 4.
        for (const auto& [id, data] : l.raw_chunks) {
            if (id != "Type")
                continue;
            typed_fallback = !(data.size() >= 8 && get_u32(data.data()) == 3);
            type_count = typed_fallback ? 0 : get_u32(data.data() + 4);
        }
    }

    // Besides validating, this interns the exported names, which gives them the atom numbers
    // following the module name and lets export_chunk look them up without a failure path.
    void check_exports()
    {
        std::map<FunKey, bool> seen;
        for (size_t i = 0; i < l.exports.size(); i++) {
            const auto& [name, arity] = l.exports[i];
            FunKey key{name, arity};
            std::string what = name + "/" + std::to_string(arity);
            if (!functions.count(key))
                fail(l.export_lines[i], "exported function " + what + " is not defined");
            if (seen[key])
                fail(l.export_lines[i], what + " is exported twice");
            if (arity > 255)
                fail(l.export_lines[i], "exported function " + what + " has more than 255 arguments");
            seen[key] = true;
            atom(name, l.export_lines[i]);
        }
    }

    // A function reference gives that function's entry label. A label name is tried in the current
    // function first, then in the whole module. If two functions define @loop, each can use its
    // own, but a third function using @loop is refused as ambiguous.
    uint64_t resolve_label(const Operand& o)
    {
        if (o.fun_ref) {
            auto it = functions.find({o.fun, o.arity});
            if (it == functions.end())
                fail(o.line, "no function " + o.fun + "/" + std::to_string(o.arity));
            return it->second.second;
        }
        auto& local = local_labels[current_index];
        auto it = local.find(o.name);
        if (it != local.end())
            return it->second;
        auto g = all_labels.find(o.name);
        if (g == all_labels.end())
            fail(o.line, "undefined label @" + o.name);
        if (g->second.size() > 1)
            fail(o.line, "label @" + o.name + " is not in this function and is defined in several others");
        return g->second[0];
    }

    // Returns the 1-based number of a (line, file) pair, reusing an equal pair. File numbers are
    // also 1-based, with 0 meaning that no file was given.
    uint64_t location(const Operand& o)
    {
        if (o.num > MAX_LINE)
            fail(o.line, "line number too large");
        uint64_t file = 0;
        if (o.has_file) {
            uint64_t chars;
            if (!utf8_chars(o.name, chars))
                fail(o.line, "file name is not valid UTF-8");
            if (o.name.size() > MAX_FILE_NAME_BYTES)
                fail(o.line, "file name too long");
            auto it = std::find(file_names.begin(), file_names.end(), o.name);
            // For a name not yet listed, the iterator is at the end, so this already gives the
            // number the name receives when it is pushed below.
            file = (uint64_t)(it - file_names.begin()) + 1;
            if (it == file_names.end())
                file_names.push_back(o.name);
        }
        std::pair<uint64_t, uint64_t> item{o.num, file};
        auto it = std::find(line_items.begin(), line_items.end(), item);
        if (it != line_items.end())
            return (uint64_t)(it - line_items.begin()) + 1;
        line_items.push_back(item);
        return line_items.size();
    }

    // Literal indexes start at 0, unlike atom numbers. The search is linear, and only a term not
    // seen before is checked and stored.
    uint64_t literal(const Term& t)
    {
        for (size_t i = 0; i < literals.size(); i++)
            if (literals[i] == t)
                return i;
        check_term(t);
        literals.push_back(t);
        return literals.size() - 1;
    }

    // Checks atoms at any depth of the term. They are not added to the atom table, as the literal
    // is stored in its own encoding.
    void check_term(const Term& t)
    {
        if (t.kind == Term::ATOM) {
            uint64_t chars;
            if (!utf8_chars(t.text, chars) || chars > MAX_ATOM_CHARS)
                fail(current_line, "the atom in a literal must be valid UTF-8 of at most 255 characters");
        }
        for (const Term& e : t.elements)
            check_term(e);
    }

    // A Term passed to check_term is reported without a line of its own, so encode_operand leaves
    // the operand's line here for error messages.
    int current_line = 0;

    // Expects an X or Y register: a kind other than XREG is written with the Y tag.
    void put_register(const Operand& o)
    {
        if (o.num > MAX_REG)
            fail(o.line, "register number above 1023");
        compact_put(code, o.kind == Operand::XREG ? CT_X : CT_Y, o.num);
    }

    // Appends the operand straight to the code. A failure may leave it half written, which does no
    // harm because the exception discards the assembler.
    void encode_operand(const Operand& o, bool last)
    {
        current_line = o.line;
        switch (o.kind) {
        case Operand::UNSIGNED:
            compact_put(code, CT_U, o.num);
            return;
        case Operand::INTEGER:
            compact_put_int(code, o.term.integer);
            return;
        case Operand::ATOM:
            compact_put(code, CT_A, atom(o.term.text, o.line));
            return;
        case Operand::EMPTY_LIST:
            // Index 0 under the atom tag stands for the empty list; atom() does not hand it out.
            compact_put(code, CT_A, 0);
            return;
        case Operand::XREG:
        case Operand::YREG:
            put_register(o);
            return;
        case Operand::FREG:
            if (o.num > MAX_REG)
                fail(o.line, "float register number above 1023");
            compact_put(code, CT_Z, EXT_FLOAT_REG);
            compact_put(code, CT_U, o.num);
            return;
        case Operand::TYPED:
            if (!typed_fallback && o.num >= type_count)
                fail(o.line, "type index " + std::to_string(o.num) + " is not in the type table");
            compact_put(code, CT_Z, EXT_TYPED_REG);
            put_register(o.elems[0]);
            compact_put(code, CT_U, o.num);
            return;
        case Operand::LABEL:
            compact_put(code, CT_F, resolve_label(o));
            return;
        case Operand::NOLABEL:
            compact_put(code, CT_F, 0);
            return;
        case Operand::IMPORT: {
            if (o.arity > 255)
                fail(o.line, "an imported function has at most 255 arguments");
            auto key = std::make_tuple(o.module, o.fun, o.arity);
            auto it = import_index.find(key);
            uint64_t index;
            if (it != import_index.end()) {
                index = it->second;
            } else {
                // Module before function: this order decides the numbers of atoms that are new
                // here.
                uint64_t m = atom(o.module, o.line);
                uint64_t f = atom(o.fun, o.line);
                imports.push_back({m, f, o.arity});
                index = import_index[key] = imports.size() - 1;
            }
            compact_put(code, CT_U, index);
            return;
        }
        case Operand::LITERAL:
            compact_put(code, CT_Z, EXT_LITERAL);
            compact_put(code, CT_U, literal(o.term));
            return;
        case Operand::LIST:
            // Elements are encoded with last set to false, so this check also refuses a list
            // inside a list.
            if (!last)
                fail(o.line, "an operand list can only be the last operand");
            compact_put(code, CT_Z, EXT_LIST);
            compact_put(code, CT_U, o.elems.size());
            for (const Operand& e : o.elems)
                encode_operand(e, false);
            return;
        case Operand::ALLOC: {
            if (o.alloc.size() > 3)
                fail(o.line, "alloc() has at most three counts");
            // Kind 0 counts once and other kinds twice. Two counts of 715827882 pass with kind 0
            // (1431655764) but fail with another kind (2863311528). Three doubled counts reach at
            // most 4294967292, far from overflowing 64 bits.
            uint64_t sum = 0;
            compact_put(code, CT_Z, EXT_ALLOC_LIST);
            compact_put(code, CT_U, o.alloc.size());
            for (auto [kind, count] : o.alloc) {
                if (count > MAX_ALLOC_COUNT)
                    fail(o.line, "alloc() count too large");
                sum += kind == 0 ? count : 2 * count;
                compact_put(code, CT_U, kind);
                compact_put(code, CT_U, count);
            }
            if (sum > MAX_ALLOC_SUM)
                fail(o.line, "alloc() adds up to too many words");
            return;
        }
        case Operand::LOC:
            compact_put(code, CT_U, location(o));
            return;
        case Operand::LAMBDA: {
            auto fn = functions.find({o.fun, o.arity});
            if (fn == functions.end())
                fail(o.line, "lambda of undefined function " + o.fun + "/" + std::to_string(o.arity));
            uint32_t uniq = o.has_uniq ? o.uniq : lambda_default_uniq(o.fun, o.arity);
            auto key = std::make_tuple(o.fun, o.arity, o.num, uniq);
            auto it = lambda_index.find(key);
            uint64_t index;
            if (it != lambda_index.end()) {
                index = it->second;
            } else {
                // Entry labels are unique to a function, so an equal label means the same
                // function. Having missed the index, this operand must differ in its free
                // variables or unique value, and a second row for the function is refused.
                for (const Lambda& other : lambdas)
                    if (other.label == fn->second.second)
                        fail(o.line, "two lambdas of " + o.fun + "/" + std::to_string(o.arity) +
                                         " differ in their free variables or unique value");
                lambdas.push_back({atom(o.fun, o.line), o.arity, fn->second.second, o.num, uniq});
                index = lambda_index[key] = lambdas.size() - 1;
            }
            compact_put(code, CT_U, index);
            return;
        }
        case Operand::STRING: {
            // Any occurrence in the pool is shared, even in the middle of other strings. With a
            // pool of "abcd", "bc" gives offset 1, while "xy" is appended at offset 4.
            size_t at = o.name.empty() ? 0 : strings.find(o.name);
            if (at == std::string::npos) {
                at = strings.size();
                strings += o.name;
            }
            compact_put(code, CT_U, at);
            return;
        }
        }
    }

    // Checks the operand count against the opcode table before writing anything. An operand list
    // counts as one operand, whatever its length.
    void encode_instruction(int opcode, const std::vector<Operand>& operands, int line)
    {
        int arity = gen_opc[opcode].arity;
        if ((int)operands.size() != arity)
            fail(line, std::string(gen_opc[opcode].name) + " takes " + std::to_string(arity) + " operand" +
                           (arity == 1 ? "" : "s") + ", not " + std::to_string(operands.size()));
        if (opcode == DRUX_GENOP_line_1 || opcode == DRUX_GENOP_executable_line_2 ||
            opcode == DRUX_GENOP_debug_line_4)
            line_instructions++;
        highest = std::max(highest, opcode);
        code.push_back((uint8_t)opcode);
        for (size_t i = 0; i < operands.size(); i++)
            encode_operand(operands[i], i + 1 == operands.size());
    }

    // Writes the function head that the listing leaves implicit: the info label, an optional line,
    // func_info and the entry label, followed by the body. Labels must be written with the numbers
    // that number_labels assigned.
    void encode_function(const Function& f)
    {
        current = &f;
        // The index comes from the element's address, so f must be a reference into l.functions
        // and not a copy.
        current_index = (size_t)(&f - l.functions.data());
        auto labels = functions[{f.name, f.arity}];
        Operand u;
        u.kind = Operand::UNSIGNED;
        u.line = f.line;

        u.num = labels.first;
        encode_instruction(DRUX_GENOP_label_1, {u}, f.line);
        if (f.has_loc)
            encode_instruction(DRUX_GENOP_line_1, {f.loc}, f.line);
        Operand m, name, arity = u;
        m.kind = name.kind = Operand::ATOM;
        m.line = name.line = f.line;
        m.term = Term::make_atom(l.module);
        name.term = Term::make_atom(f.name);
        arity.num = f.arity;
        encode_instruction(DRUX_GENOP_func_info_3, {m, name, arity}, f.line);
        u.num = labels.second;
        encode_instruction(DRUX_GENOP_label_1, {u}, f.line);

        for (const Instruction& ins : f.body) {
            if (ins.opcode) {
                encode_instruction(ins.opcode, ins.operands, ins.line);
            } else {
                u.num = local_labels[current_index].at(ins.label);
                u.line = ins.line;
                encode_instruction(DRUX_GENOP_label_1, {u}, ins.line);
            }
        }
    }

    // Tables

    std::vector<uint8_t> atom_chunk()
    {
        // Decided by bytes, since a short name's length is written in one byte. One long name
        // changes the form for all: three atoms including a 300-byte one give the count -3,
        // written as 0xFFFFFFFD.
        bool long_names = false;
        for (const std::string& a : atoms)
            long_names = long_names || a.size() > 255;
        std::vector<uint8_t> out;
        // Names of more than 255 bytes need compact lengths, which a negative
        // count announces.
        put_u32(out, long_names ? (uint32_t)-(int32_t)atoms.size() : (uint32_t)atoms.size());
        for (const std::string& a : atoms) {
            if (long_names)
                compact_put(out, CT_U, a.size());
            else
                out.push_back((uint8_t)a.size());
            out.insert(out.end(), a.begin(), a.end());
        }
        return out;
    }

    std::vector<uint8_t> code_chunk()
    {
        std::vector<uint8_t> out;
        // The size covers the four 4-byte fields that follow it, so adding a header field means
        // changing it.
        put_u32(out, 16);  // header size
        put_u32(out, 0);   // instruction set
        put_u32(out, (uint32_t)std::max(highest, MIN_HIGHEST_OPCODE));
        // One above the highest label: a module with a single function and no body labels uses 1
        // and 2 and writes 3.
        put_u32(out, (uint32_t)label_count);
        put_u32(out, (uint32_t)l.functions.size());
        out.insert(out.end(), code.begin(), code.end());
        return out;
    }

    std::vector<uint8_t> import_chunk()
    {
        std::vector<uint8_t> out;
        put_u32(out, (uint32_t)imports.size());
        for (const Import& i : imports) {
            put_u32(out, (uint32_t)i.module);
            put_u32(out, (uint32_t)i.fun);
            put_u32(out, (uint32_t)i.arity);
        }
        return out;
    }

    std::vector<uint8_t> export_chunk()
    {
        std::vector<uint8_t> out;
        put_u32(out, (uint32_t)l.exports.size());
        for (const auto& [name, arity] : l.exports) {
            // Neither at() here can miss, because check_exports has interned every exported name
            // and confirmed its function.
            put_u32(out, (uint32_t)atom_index.at(name));
            put_u32(out, (uint32_t)arity);
            put_u32(out, (uint32_t)functions.at({name, arity}).second);
        }
        return out;
    }

    std::vector<uint8_t> lambda_chunk()
    {
        std::vector<uint8_t> out;
        put_u32(out, (uint32_t)lambdas.size());
        for (size_t i = 0; i < lambdas.size(); i++) {
            const Lambda& f = lambdas[i];
            put_u32(out, (uint32_t)f.fun);
            put_u32(out, (uint32_t)f.arity);
            put_u32(out, (uint32_t)f.label);
            // The row's own position, the same index that LAMBDA operands carry in the code.
            put_u32(out, (uint32_t)i);
            put_u32(out, (uint32_t)f.free);
            put_u32(out, f.uniq);
        }
        return out;
    }

    // Each term is preceded by its encoded length. The chunk's leading word is 0 for a plain
    // table, otherwise the uncompressed size; the table holds at least its 4-byte count, so that
    // size is not 0.
    std::vector<uint8_t> literal_chunk()
    {
        std::vector<uint8_t> table;
        put_u32(table, (uint32_t)literals.size());
        for (const Term& t : literals) {
            std::vector<uint8_t> ext = qasm_etf_encode(t);
            put_u32(table, (uint32_t)ext.size());
            table.insert(table.end(), ext.begin(), ext.end());
        }
        std::vector<uint8_t> out;
        if (!l.compress_literals) {
            put_u32(out, 0);
            out.insert(out.end(), table.begin(), table.end());
            return out;
        }
        // The buffer is sized for the worst case; compress2 then sets size to the bytes really
        // used, and only those are appended.
        uLongf size = compressBound((uLong)table.size());
        std::vector<uint8_t> z(size);
        if (compress2(z.data(), &size, table.data(), (uLong)table.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
            fail(0, "compressing the literal table failed");
        put_u32(out, (uint32_t)table.size());
        out.insert(out.end(), z.begin(), z.begin() + (long)size);
        return out;
    }

    std::vector<uint8_t> line_chunk()
    {
        std::vector<uint8_t> out;
        put_u32(out, 0);
        put_u32(out, l.line_flags);
        put_u32(out, (uint32_t)line_instructions);
        put_u32(out, (uint32_t)line_items.size());
        put_u32(out, (uint32_t)file_names.size());
        // A file number is written only when it differs from the previous item's. Items (10, 1),
        // (12, 1), (5, 2) come out as file 1, 10, 12, file 2, 5. Starting at 0 means leading items
        // without a file need no marker.
        uint64_t file = 0;
        for (auto [line, f] : line_items) {
            if (f != file) {
                compact_put(out, CT_A, f);
                file = f;
            }
            BigInt b = BigInt::from_int64((int64_t)line);
            compact_put_int(out, b);
        }
        for (const std::string& name : file_names) {
            // The length goes out as two bytes, high byte first.
            out.push_back((uint8_t)(name.size() >> 8));
            out.push_back((uint8_t)name.size());
            out.insert(out.end(), name.begin(), name.end());
        }
        return out;
    }

    static std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

    // Runs after all code is encoded, when the tables are complete; the chunk builders only read
    // them. Import and export chunks are written even when empty, while strings, lambdas and
    // literals are left out if there are none.
    std::vector<uint8_t> write()
    {
        std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks;
        chunks.push_back({"AtU8", atom_chunk()});
        chunks.push_back({"Code", code_chunk()});
        if (!strings.empty())
            chunks.push_back({"StrT", bytes(strings)});
        chunks.push_back({"ImpT", import_chunk()});
        chunks.push_back({"ExpT", export_chunk()});
        if (!lambdas.empty())
            chunks.push_back({"FunT", lambda_chunk()});
        if (!literals.empty())
            chunks.push_back({"LitT", literal_chunk()});
        if (l.has_attributes)
            chunks.push_back({"Attr", qasm_etf_encode(l.attributes)});
        if (l.has_compile_info)
            chunks.push_back({"CInf", qasm_etf_encode(l.compile_info)});
        if (!line_items.empty() || l.has_line_flags)
            chunks.push_back({"Line", line_chunk()});
        for (const auto& raw : l.raw_chunks) {
            // The comparison covers everything collected so far, so two raw chunks with the same
            // id are refused as well.
            for (const auto& c : chunks)
                if (c.first == raw.first)
                    fail(0, "chunk \"" + raw.first + "\" is written by the assembler");
            chunks.push_back(raw);
        }
        return chunk::build(chunks);
    }
};

}  // namespace

bool assemble(const std::string& text, const std::string& file_name, std::vector<uint8_t>& out, std::string& error)
{
    try {
        Listing listing = parse_listing(text);
        // Assigned only once run() has returned, so a listing error leaves the caller's earlier
        // contents of out in place. Exceptions other than ListingError pass through to the caller.
        out = Assembler(listing).run();
        return true;
    } catch (const ListingError& e) {
        error = file_name + ":" + std::to_string(e.line) + ": " + e.message;
        return false;
    }
}

}  // namespace qasm
