// The disassembler: a module file printed as a listing, and the module
// checksum.
//
// The listing names imports, lambdas and locations where the instructions use
// them, so that assembling it derives the same tables again. A file whose
// layout a listing cannot reproduce (labels out of order, a code header of
// another size, a chunk given twice) is refused with a message.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <set>

#include "drux/code/drux_ops.h"
#include "tools/qasm/qasm.h"
#include "tools/qasm/qasm_format.h"

namespace qasm {
namespace {

// Thrown from deep inside reading or printing and caught in disassemble(), which hands the message
// to its caller. The methods in between therefore need no error returns.
struct Refuse {
    std::string message;
};
// Since this cannot return, need() may dereference its pointer after the check, and operand() may
// end in a refusal without a return value.
[[noreturn]] void refuse(const std::string& m) { throw Refuse{m}; }

// One decoded operand, still holding table indexes instead of names. operand() fills it and
// operand_text() turns it into text once the function names are known.
struct RawOperand {
    int tag;  // a CompactTag, or 8 + ExtendedTag for the extended forms
    // Meaning depends on the tag: a register number, a label, an index into a table, or for
    // OP_TYPED the number after the register. Lists and allocation lists leave nothing useful
    // here.
    uint64_t value;
    // Read for CT_I operands, which may be too wide for value.
    BigInt integer;
    std::vector<RawOperand> elems;                     // list; typed register: the register
    std::vector<std::pair<uint64_t, uint64_t>> alloc;  // allocation list
};

// Adding 8 keeps the extended tags apart from the compact ones, so a single switch in
// operand_text() can handle both.
enum { OP_LIST = 8 + EXT_LIST, OP_FREG = 8 + EXT_FLOAT_REG, OP_ALLOC = 8 + EXT_ALLOC_LIST,
       OP_LITERAL = 8 + EXT_LITERAL, OP_TYPED = 8 + EXT_TYPED_REG };

struct RawInstruction {
    int opcode;
    std::vector<RawOperand> operands;
};

// Chunks split by how they are printed: known ones are looked up by id, while raw ones stay in
// file order because the listing writes them in that order.
struct Chunks {
    std::map<std::string, qasm::chunk::Chunk> known;
    std::vector<qasm::chunk::Chunk> raw;
};

// Chunks the listing spells out in its own syntax. Another id is printed as a "chunk" line with
// its bytes; "Meta" is such a case, though module_checksum() hashes it.
const char* const KNOWN[] = {"AtU8", "Code", "StrT", "ImpT", "ExpT", "FunT", "LitT", "Attr", "CInf", "Line"};

// Works in two stages: the read_ methods decode the chunks into the tables below, then print()
// walks the code, names what it refers to and checks that the tables can be derived again. The
// members accumulate, so an object serves for a single run().
class Disassembler {
public:
    // Keeps the pointer and does not copy the bytes, so the buffer must stay alive until run()
    // returns. print() reads it once more for the checksum.
    Disassembler(const uint8_t* d, size_t n) : data(d), size(n) {}

    std::string run()
    {
        std::vector<chunk::Chunk> all;
        if (!chunk::walk(data, size, all))
            refuse("not a module file (bad container)");
        std::set<std::string> seen;
        for (const chunk::Chunk& c : all) {
            // The map below would silently keep one of two chunks with the same id, and the
            // listing would then lose the other.
            if (!seen.insert(c.id).second)
                refuse("chunk \"" + c.id + "\" occurs twice");
            bool known = false;
            for (const char* k : KNOWN)
                known = known || c.id == k;
            if (known)
                chunks.known[c.id] = c;
            else
                chunks.raw.push_back(c);
        }
        // The atoms come first because the next three readers check their atom indexes against
        // them. The literals must precede the code, since operand() checks literal indexes while
        // decoding.
        read_atoms();
        read_imports();
        read_exports();
        read_lambdas();
        read_literals();
        read_lines();
        read_code();
        return print();
    }

private:
    const uint8_t* data;
    size_t size;
    Chunks chunks;
    std::vector<std::string> atoms;  // atoms[i - 1] is atom i
    // The module and function are atom indexes, checked when the table is read. The arity is a
    // plain number.
    struct Import {
        uint32_t module, fun, arity;
    };
    std::vector<Import> imports;
    // The label must be the entry label of the function with this name and arity; print() checks
    // that, as the listing writes the name alone.
    struct Export {
        uint32_t fun, arity, label;
    };
    std::vector<Export> exports;
    // The members follow the order of the six words in a table entry. The index repeats the
    // entry's own place, and uniq is printed when it differs from the default.
    struct Lambda {
        uint32_t fun, arity, label, index, free, uniq;
    };
    std::vector<Lambda> lambdas;
    std::vector<Term> literals;
    // Set when the literal table was stored deflated, so that the listing can ask for the same
    // storage.
    bool compressed = false;
    uint32_t line_flags = 0;
    // Pairs of line number and file number. Entry 0 is a placeholder, because index 0 in an
    // instruction stands for no location.
    std::vector<std::pair<int64_t, uint64_t>> line_items;  // index 0 unused
    std::vector<std::string> file_names;                   // index 0 unused
    std::vector<RawInstruction> code;
    // Taken from the code header and not trusted for decoding; print() compares them with what it
    // counts in the code.
    uint32_t highest = 0, label_count = 0, function_count = 0;

    // Returns null for an absent chunk, which suits the optional ones. need() is the variant for
    // chunks a module must have.
    const chunk::Chunk* find(const char* id) const
    {
        auto it = chunks.known.find(id);
        return it == chunks.known.end() ? nullptr : &it->second;
    }

    const chunk::Chunk& need(const char* id) const
    {
        const chunk::Chunk* c = find(id);
        if (!c)
            refuse(std::string("no \"") + id + "\" chunk");
        return *c;
    }

    // Reads a table made of a count word and then count entries of per_entry words, and returns
    // the words in one flat vector for the caller to step through.
    static std::vector<uint32_t> u32s(const chunk::Chunk& c, size_t per_entry, const char* what)
    {
        if (c.size < 4)
            refuse(std::string("corrupt ") + what);
        uint64_t count = get_u32(c.data);
        // The entries must fill the chunk exactly. Two entries of three words need 4 + 2 * 4 * 3 =
        // 28 bytes, and a chunk of 27 or 29 is refused.
        if ((c.size - 4) / 4 / per_entry < count || c.size != 4 + count * 4 * per_entry)
            refuse(std::string("corrupt ") + what);
        std::vector<uint32_t> v;
        for (uint64_t i = 0; i < count * per_entry; i++)
            v.push_back(get_u32(c.data + 4 + 4 * i));
        return v;
    }

    // Atom indexes count from 1, so 0 is refused in the tables. In the code 0 is allowed, and
    // atom_text() prints it as "[]".
    void check_atom(uint32_t index, const char* what) const
    {
        if (index == 0 || index > atoms.size())
            refuse(std::string("bad atom index in ") + what);
    }

    void read_atoms()
    {
        const chunk::Chunk& c = need("AtU8");
        if (c.size < 4)
            refuse("corrupt atom table");
        // The sign of the count selects how lengths are stored: 3 means three atoms with one
        // length byte each, -3 means three atoms with compact lengths. Negating in 64 bits keeps
        // the smallest 32-bit value from overflowing.
        int32_t n = (int32_t)get_u32(c.data);
        bool compact = n < 0;
        int64_t count = compact ? -(int64_t)n : n;
        const uint8_t* p = c.data + 4;
        const uint8_t* end = c.data + c.size;
        for (int64_t i = 0; i < count; i++) {
            uint64_t len;
            if (compact) {
                CompactValue v;
                if (!compact_get(p, end, v) || v.wide)
                    refuse("corrupt atom table");
                len = v.value;
            } else {
                if (p >= end)
                    refuse("corrupt atom table");
                len = *p++;
            }
            // Compares with the bytes left before moving the pointer, so p cannot pass end.
            if ((uint64_t)(end - p) < len)
                refuse("corrupt atom table");
            atoms.emplace_back((const char*)p, len);
            p += len;
        }
        // Atom 1 is printed as the module's name, so there must be at least one.
        if (atoms.empty())
            refuse("the atom table is empty");
    }

    void read_imports()
    {
        // The table must be present, even if its count is zero.
        std::vector<uint32_t> v = u32s(need("ImpT"), 3, "import table");
        for (size_t i = 0; i < v.size(); i += 3) {
            check_atom(v[i], "import table");
            check_atom(v[i + 1], "import table");
            imports.push_back({v[i], v[i + 1], v[i + 2]});
        }
    }

    void read_exports()
    {
        std::vector<uint32_t> v = u32s(need("ExpT"), 3, "export table");
        for (size_t i = 0; i < v.size(); i += 3) {
            check_atom(v[i], "export table");
            exports.push_back({v[i], v[i + 1], v[i + 2]});
        }
    }

    void read_lambdas()
    {
        // A module without lambdas may leave the chunk out, and the table then stays empty.
        if (const chunk::Chunk* c = find("FunT")) {
            std::vector<uint32_t> v = u32s(*c, 6, "lambda table");
            for (size_t i = 0; i < v.size(); i += 6) {
                check_atom(v[i], "lambda table");
                // The listing does not write the index, so it has to equal the entry's position.
                // The second entry starts at word 6 and must hold 6 / 6 = 1.
                if (v[i + 3] != i / 6)
                    refuse("a lambda's index differs from its place in the table");
                lambdas.push_back({v[i], v[i + 1], v[i + 2], v[i + 3], v[i + 4], v[i + 5]});
            }
        }
    }

    // Fills the literal table, whose size operand() later uses as the bound for literal indexes.
    // An absent chunk means no literals.
    void read_literals()
    {
        const chunk::Chunk* c = find("LitT");
        if (!c)
            return;
        if (c->size < 4)
            refuse("corrupt literal table");
        // Zero means that the table follows as it is. Another value is the size of the table after
        // inflating the zlib data that follows.
        uint32_t u = get_u32(c->data);
        std::vector<uint8_t> table(c->data + 4, c->data + c->size);
        if (u) {
            compressed = true;
            std::vector<uint8_t> out(u);
            uLongf out_len = u;
            // The inflated length must match the size word exactly, otherwise a shorter result
            // would leave zero bytes at the end of the table.
            if (uncompress(out.data(), &out_len, table.data(), (uLong)table.size()) != Z_OK || out_len != u)
                refuse("corrupt compressed literal table");
            table = out;
        }
        if (table.size() < 4)
            refuse("corrupt literal table");
        uint64_t count = get_u32(table.data());
        size_t at = 4;
        for (uint64_t i = 0; i < count; i++) {
            // The checks keep at no larger than the table size, so this subtraction cannot wrap
            // around.
            if (table.size() - at < 4)
                refuse("corrupt literal table");
            uint32_t len = get_u32(&table[at]);
            at += 4;
            if (table.size() - at < len)
                refuse("corrupt literal table");
            Term t;
            // The decoder must use up exactly len bytes, so padding inside an entry is refused
            // too.
            if (!qasm_etf_decode(&table[at], len, t))
                refuse("literal " + std::to_string(i) + " is not a term a listing can write");
            literals.push_back(t);
            at += len;
        }
        if (at != table.size())
            refuse("bytes after the last literal");
    }

    // Reads a header of five words, the line items and then the file names. The third header word,
    // an instruction count, is left for print(), which can compare it with the code.
    void read_lines()
    {
        const chunk::Chunk* c = find("Line");
        if (!c)
            return;
        if (c->size < 20 || get_u32(c->data) != 0)
            refuse("a line table of another version");
        line_flags = get_u32(c->data + 4);
        uint64_t items = get_u32(c->data + 12);
        uint64_t names = get_u32(c->data + 16);
        const uint8_t* p = c->data + 20;
        const uint8_t* end = c->data + c->size;
        // The file number stays in force until another one appears. The entries atom 1, integer
        // 10, integer 12 give the two items (10, 1) and (12, 1); the atom entry itself adds no
        // item.
        uint64_t file = 0;
        line_items.push_back({0, 0});
        // The placeholder counts in size(), so the loop ends with items + 1 entries.
        while (line_items.size() <= items) {
            CompactValue v;
            if (!compact_get(p, end, v))
                refuse("corrupt line table");
            if (v.tag == CT_A && !v.wide) {
                file = v.value;
            } else if (v.tag == CT_I && !v.wide && !v.integer.negative) {
                line_items.push_back({(int64_t)v.value, file});
            } else {
                refuse("corrupt line table");
            }
        }
        // Takes slot 0, the number for no named file, so that file numbers index this vector
        // directly.
        file_names.push_back("");
        for (uint64_t i = 0; i < names; i++) {
            if (end - p < 2)
                refuse("corrupt line table");
            // The length is two bytes, high byte first: 1 and 2 mean 258.
            size_t len = ((size_t)p[0] << 8) | p[1];
            p += 2;
            if ((size_t)(end - p) < len)
                refuse("corrupt line table");
            file_names.emplace_back((const char*)p, len);
            p += len;
        }
        // With this bound loc_text() can index file_names without a check of its own.
        for (auto& [line, f] : line_items)
            if (f > names)
                refuse("corrupt line table");
    }

    // Decodes one operand and moves p past it. It calls itself for list elements and for the
    // register inside a typed register, with allow_list false so that lists cannot nest.
    RawOperand operand(const uint8_t*& p, const uint8_t* end, bool allow_list)
    {
        CompactValue v;
        if (!compact_get(p, end, v))
            refuse("truncated instruction stream");
        RawOperand o{v.tag, v.value, v.integer, {}, {}};
        // An integer has its full number in the BigInt member. The other tags use the 64-bit
        // value, which cannot hold a wide one.
        if (v.wide && v.tag != CT_I)
            refuse("an operand value too large for a listing");
        if (v.tag == CT_H)
            refuse("character operands do not exist in listings");
        if (v.tag != CT_Z)
            return o;
        CompactValue n;
        // For an extended operand the value names the kind, and n is the number that goes with it:
        // an element count, a register or an index.
        switch (v.value) {
        case EXT_LIST:
            // read_code() allows a list in the last operand position alone.
            if (!allow_list || !compact_get(p, end, n) || n.tag != CT_U || n.wide)
                refuse("malformed operand list");
            o.tag = OP_LIST;
            for (uint64_t i = 0; i < n.value; i++)
                o.elems.push_back(operand(p, end, false));
            return o;
        case EXT_FLOAT_REG:
        case EXT_LITERAL:
            if (!compact_get(p, end, n) || n.tag != CT_U || n.wide)
                refuse("malformed operand");
            o.tag = 8 + (int)v.value;
            o.value = n.value;
            // Checked here so that literal_text() may index the table directly.
            if (o.tag == OP_LITERAL && o.value >= literals.size())
                refuse("literal index out of range");
            return o;
        case EXT_ALLOC_LIST:
            if (!compact_get(p, end, n) || n.tag != CT_U || n.wide)
                refuse("malformed allocation list");
            o.tag = OP_ALLOC;
            // Stops after three pairs however large the stored count is; a larger count is then
            // refused. The kind numbers are checked when the operand is printed.
            for (uint64_t i = 0; i < n.value && i < 3; i++) {
                CompactValue kind, count;
                if (!compact_get(p, end, kind) || !compact_get(p, end, count) || kind.wide || count.wide)
                    refuse("malformed allocation list");
                o.alloc.push_back({kind.value, count.value});
            }
            if (n.value > 3)
                refuse("malformed allocation list");
            return o;
        case EXT_TYPED_REG: {
            o.tag = OP_TYPED;
            // The register comes first and the number after it. Its tag is tested once both are
            // read, and must be x or y.
            o.elems.push_back(operand(p, end, false));
            if (!compact_get(p, end, n) || n.tag != CT_U || n.wide ||
                (o.elems[0].tag != CT_X && o.elems[0].tag != CT_Y))
                refuse("malformed typed register");
            o.value = n.value;
            return o;
        }
        default:
            refuse("unknown extended operand");
        }
    }

    // Decodes the instruction stream in one pass. Labels and names are left alone here, because an
    // instruction may refer to a function that comes later.
    void read_code()
    {
        const chunk::Chunk& c = need("Code");
        if (c.size < 20 || get_u32(c.data) != 16 || get_u32(c.data + 4) != 0)
            refuse("a code chunk header a listing cannot express");
        highest = get_u32(c.data + 8);
        label_count = get_u32(c.data + 12);
        function_count = get_u32(c.data + 16);
        const uint8_t* p = c.data + 20;
        const uint8_t* end = c.data + c.size;
        while (p < end) {
            int op = *p++;
            // The opcode indexes gen_opc for its arity and later its name, so it must be in range
            // before either use.
            if (op < 1 || op > DRUX_MAX_FILE_OPCODE)
                refuse("unknown opcode " + std::to_string(op));
            RawInstruction ins{op, {}};
            // The number of operands is not stored in the stream; it comes from the opcode table.
            for (int i = 0; i < gen_opc[op].arity; i++)
                ins.operands.push_back(operand(p, end, i + 1 == gen_opc[op].arity));
            code.push_back(ins);
            if (op == DRUX_GENOP_int_code_end_0)
                break;
        }
        // Refuses a stream that runs out before int_code_end and also one with bytes after it. As
        // a result print() can rely on code not being empty.
        if (code.empty() || code.back().opcode != DRUX_GENOP_int_code_end_0 || p != end)
            refuse("the code does not end with int_code_end");
    }

    // Printing

    std::map<uint64_t, std::string> entry_names;  // entry label -> "name/arity"
    // The first label of each function head. Such a label can be named from inside its own
    // function alone, as "@info".
    std::set<uint64_t> info_labels;
    // The func_info label of the function being printed; print() sets it at each function head.
    uint64_t current_info = 0;
    // How many entries of each table the printed code has used so far. first_use() advances them
    // and print() compares them with the table sizes at the end.
    size_t lambda_seen = 0, import_seen = 0, literal_seen = 0, item_seen = 0;

    std::string atom_text(uint64_t index) const
    {
        if (index == 0)
            return "[]";
        if (index > atoms.size())
            refuse("atom index out of range");
        return atom_to_text(atoms[index - 1]);
    }

    // The order of the tests matters. In a function whose head has labels 3 and 4, label 3 prints
    // as "@info", 4 as "@name/arity" and a later 5 as "@L5". The func_info label of another
    // function has no spelling, so it is refused.
    std::string label_text(uint64_t n) const
    {
        if (n == 0)
            return "@none";
        if (n == current_info)
            return "@info";
        auto it = entry_names.find(n);
        if (it != entry_names.end())
            return "@" + it->second;
        if (info_labels.count(n))
            refuse("a reference to another function's func_info label");
        return "@L" + std::to_string(n);
    }

    // A listing derives tables in the order of first use; the file's tables
    // must be in that order for the listing to give the same bytes.
    void first_use(size_t& seen, uint64_t index, const char* what)
    {
        // With two entries seen, index 0 or 1 is a repeat, 2 is the next new entry and makes the
        // count 3, and 3 is refused because it skips one.
        if (index > seen)
            refuse(std::string(what) + " table is not in the order of first use");
        if (index == seen)
            seen++;
    }

    std::string literal_text(uint64_t index)
    {
        first_use(literal_seen, index, "the literal");
        const Term& t = literals[index];
        // These kinds cannot be confused with another operand. A literal atom, integer or empty
        // list gets "lit(...)", because a bare atom or "[]" would read as an atom operand.
        bool bare = t.kind == Term::TUPLE || t.kind == Term::MAP || t.kind == Term::BITS ||
                    t.kind == Term::FLOAT || t.kind == Term::LIST;
        return bare ? term_to_text(t) : "lit(" + term_to_text(t) + ")";
    }

    // Turns an index from a line instruction into "0", a line alone, or a file name with a line.
    std::string loc_text(uint64_t index)
    {
        if (index == 0)
            return "0";
        if (index >= line_items.size())
            refuse("a line instruction names no line item");
        // Line items count from 1 while first_use() counts from 0, hence the subtraction.
        first_use(item_seen, index - 1, "the line");
        auto [line, file] = line_items[index];
        if (file == 0)
            return "loc(" + std::to_string(line) + ")";
        std::vector<uint32_t> chars;
        const std::string& name = file_names[file];
        // Splits the UTF-8 name into code points for quote_string(). The bytes C3 A9 give n = 2,
        // then 3 from the first byte and 0x29 from the second, so (3 << 6) | 0x29 = 0xE9. The
        // bound on k stops a cut-off sequence from reading past the name.
        for (size_t i = 0; i < name.size();) {
            unsigned char ch = (unsigned char)name[i];
            int n = ch < 0x80 ? 1 : (ch >> 5) == 6 ? 2 : (ch >> 4) == 14 ? 3 : 4;
            uint32_t v = n == 1 ? ch : ch & (0x7F >> n);
            for (int k = 1; k < n && i + k < name.size(); k++)
                v = (v << 6) | ((unsigned char)name[i + k] & 0x3F);
            chars.push_back(v);
            i += n;
        }
        return "loc(" + quote_string(chars) + ", " + std::to_string(line) + ")";
    }

    std::string import_text(uint64_t index)
    {
        if (index >= imports.size())
            refuse("import index out of range");
        // Import entries are not listed on their own. They appear where the code uses them, so the
        // order of use has to match the table.
        first_use(import_seen, index, "the import");
        const Import& i = imports[index];
        return atom_text(i.module) + ":" + atom_text(i.fun) + "/" + std::to_string(i.arity);
    }

    std::string lambda_text(uint64_t index)
    {
        if (index >= lambdas.size())
            refuse("lambda index out of range");
        first_use(lambda_seen, index, "the lambda");
        const Lambda& f = lambdas[index];
        std::string fn = atoms[f.fun - 1];
        auto it = entry_names.find(f.label);
        // The listing gives the name and arity but not the label, so the label must be the one
        // those two lead to. This needs entry_names, which print() fills before it prints an
        // operand.
        if (it == entry_names.end() || it->second != atom_to_text(fn) + "/" + std::to_string(f.arity))
            refuse("a lambda whose label is not the entry of its function");
        std::string s = "lambda(" + it->second + ", " + std::to_string(f.free);
        // The default can be computed again from the name and arity, so it is left out of the
        // text.
        if (f.uniq != lambda_default_uniq(fn, f.arity))
            s += ", " + std::to_string(f.uniq);
        return s + ")";
    }

    // The opcode and position matter for untagged numbers alone, which may be a plain count or an
    // index into a table. The other tags say by themselves what they hold.
    std::string operand_text(const RawOperand& o, int opcode, size_t position)
    {
        switch (o.tag) {
        case CT_U: {
            // These are the operand positions whose number refers to a line item, an import or a
            // lambda. A position missing here would print as a bare number, and the table entry
            // would count as unused.
            bool loc = (opcode == DRUX_GENOP_line_1 && position == 0) ||
                       (opcode == DRUX_GENOP_executable_line_2 && position == 0) ||
                       (opcode == DRUX_GENOP_debug_line_4 && position == 1);
            bool import = ((opcode == DRUX_GENOP_call_ext_2 || opcode == DRUX_GENOP_call_ext_last_3 ||
                            opcode == DRUX_GENOP_call_ext_only_2 || opcode == DRUX_GENOP_bif1_4 ||
                            opcode == DRUX_GENOP_bif2_5) && position == 1) ||
                          (opcode == DRUX_GENOP_bif0_2 && position == 0) ||
                          ((opcode == DRUX_GENOP_gc_bif1_5 || opcode == DRUX_GENOP_gc_bif2_6 ||
                            opcode == DRUX_GENOP_gc_bif3_7) && position == 2);
            bool lambda = (opcode == DRUX_GENOP_make_fun3_3 || opcode == DRUX_GENOP_make_fun2_1 ||
                           opcode == DRUX_GENOP_call_fun2_3) && position == 0;
            if (loc)
                return loc_text(o.value);
            if (import)
                return import_text(o.value);
            if (lambda)
                return lambda_text(o.value);
            return std::to_string(o.value);
        }
        case CT_I:
            // The "#" tells a tagged integer from an untagged number, which is printed bare.
            return "#" + o.integer.to_decimal();
        case CT_A:
            return atom_text(o.value);
        case CT_X:
        case CT_Y:
            return (o.tag == CT_X ? "x" : "y") + std::to_string(o.value);
        case CT_F:
            return label_text(o.value);
        case OP_LIST: {
            std::string s = "(";
            // Opcode 0 with position SIZE_MAX matches none of the table positions above, so an
            // untagged number in a list prints as a number.
            for (size_t i = 0; i < o.elems.size(); i++)
                s += (i ? " " : "") + operand_text(o.elems[i], 0, SIZE_MAX);
            return s + ")";
        }
        case OP_FREG:
            return "fr" + std::to_string(o.value);
        // The pairs (0, 3) and (1, 1) print as "alloc(words 3 floats 1)".
        case OP_ALLOC: {
            static const char* const kinds[] = {"words", "floats", "funs"};
            std::string s = "alloc(";
            for (size_t i = 0; i < o.alloc.size(); i++) {
                if (o.alloc[i].first > 2)
                    refuse("unknown allocation kind");
                s += (i ? " " : "") + std::string(kinds[o.alloc[i].first]) + " " + std::to_string(o.alloc[i].second);
            }
            return s + ")";
        }
        case OP_LITERAL:
            return literal_text(o.value);
        case OP_TYPED:
            return "typed(" + operand_text(o.elems[0], 0, SIZE_MAX) + ", " + std::to_string(o.value) + ")";
        }
        refuse("unexpected operand");
    }

    bool label_u(const RawInstruction& ins) const
    {
        return ins.opcode == DRUX_GENOP_label_1 && ins.operands[0].tag == CT_U;
    }

    // A function head: label, optional line, func_info, label.
    size_t head_length(size_t i) const
    {
        // Returns the number of instructions in the head: 3 for label, func_info, label, or 4 with
        // a line after the first label. Zero means that no head starts at i.
        if (!label_u(code[i]))
            return 0;
        size_t k = i + 1;
        if (k < code.size() && code[k].opcode == DRUX_GENOP_line_1)
            k++;
        if (k + 1 < code.size() && code[k].opcode == DRUX_GENOP_func_info_3 && label_u(code[k + 1]))
            return k + 2 - i;
        return 0;
    }

    std::string print()
    {
        // Find the function heads first: labels may be used before they are defined.
        std::vector<size_t> heads;
        // The last instruction is int_code_end, so it cannot start a head and is left out.
        for (size_t i = 0; i + 1 < code.size(); i++) {
            size_t n = head_length(i);
            if (!n)
                continue;
            // Counting from the end of the head works with or without a line: n - 2 is the
            // func_info and n - 1 the entry label.
            const RawInstruction& fi = code[i + n - 2];
            // A "function" line gives just a name and an arity. The module operand must therefore
            // be atom 1, the module itself, and the arity an untagged number.
            if (fi.operands[0].tag != CT_A || fi.operands[0].value != 1 || fi.operands[1].tag != CT_A ||
                fi.operands[1].value == 0 || fi.operands[2].tag != CT_U)
                refuse("a func_info a listing cannot express");
            std::string name = atom_text(fi.operands[1].value) + "/" + std::to_string(fi.operands[2].value);
            entry_names[code[i + n - 1].operands[0].value] = name;
            info_labels.insert(code[i].operands[0].value);
            heads.push_back(i);
            // Together with the loop's own step this moves past the whole head.
            i += n - 1;
        }
        // A module without functions has int_code_end alone.
        if (code.size() > 1 && (heads.empty() || heads[0] != 0))
            refuse("code before the first function");
        if (heads.size() != function_count)
            refuse("the function count differs from the functions in the code");

        std::string out;
        // The checksum goes into a line starting with ";", two hex digits per byte with the high
        // half first.
        uint8_t md5[16];
        if (module_checksum(data, size, md5)) {
            out += "; checksum ";
            static const char hex[] = "0123456789abcdef";
            for (uint8_t b : md5)
                out += std::string(1, hex[b >> 4]) + hex[b & 15];
            out += "\n";
        }
        out += "module " + atom_text(1) + "\n";
        for (const Export& e : exports) {
            auto it = entry_names.find(e.label);
            std::string name = atom_text(e.fun) + "/" + std::to_string(e.arity);
            // The listing exports by name, so a label that leads elsewhere would be lost.
            if (it == entry_names.end() || it->second != name)
                refuse("export " + name + " does not name the entry of its function");
            out += "export " + name + "\n";
        }
        for (const char* id : {"Attr", "CInf"}) {
            if (const chunk::Chunk* c = find(id)) {
                Term t;
                if (!qasm_etf_decode(c->data, c->size, t))
                    refuse(std::string("the \"") + id + "\" chunk is not a term a listing can write");
                out += std::string(id[0] == 'A' ? "attributes " : "compile_info ") + term_to_text(t) + "\n";
            }
        }
        // Each byte becomes one character from 0 to 255; the bytes are not decoded as UTF-8.
        if (const chunk::Chunk* c = find("StrT"))
            out += "strings " + quote_string(std::vector<uint32_t>(c->data, c->data + c->size)) + "\n";
        if (compressed)
            out += "literals compressed\n";
        // Also written with zero flags when the table has just its placeholder, since a table
        // without items leaves no location in the listing to show that it exists.
        if (find("Line") && (line_flags || line_items.size() == 1))
            out += "line_flags " + std::to_string(line_flags) + "\n";
        for (const chunk::Chunk& c : chunks.raw) {
            Term bits;
            bits.kind = Term::BITS;
            bits.text.assign((const char*)c.data, c.size);
            bits.bits = 8ull * c.size;
            std::vector<uint32_t> id(c.id.begin(), c.id.end());
            // Where char is signed, a byte such as 0xE9 widens to 0xFFFFFFE9; the mask brings it
            // back to 0xE9.
            for (uint32_t& ch : id)
                ch &= 0xFF;
            out += "chunk " + quote_string(id) + " " + term_to_text(bits) + "\n";
        }

        // Labels must be 1, 2, 3 and so on in the order of definition, heads included, because the
        // listing does not keep other numbers for them.
        uint64_t next_label = 1;
        int max_opcode = 0;
        uint64_t line_count = 0;
        size_t h = 0;
        for (size_t i = 0; i < code.size(); i++) {
            const RawInstruction& ins = code[i];
            // Done before the branches below so that int_code_end counts too.
            max_opcode = std::max(max_opcode, ins.opcode);
            if (ins.opcode == DRUX_GENOP_line_1 || ins.opcode == DRUX_GENOP_executable_line_2 ||
                ins.opcode == DRUX_GENOP_debug_line_4)
                line_count++;
            if (h < heads.size() && heads[h] == i) {
                size_t n = head_length(i);
                // The head is printed as one "function" line, but its instructions still count
                // towards the labels and the highest opcode.
                for (size_t k = i; k < i + n; k++) {
                    // The label number advances for label instructions alone, since && skips the
                    // second test for the others.
                    if (code[k].opcode == DRUX_GENOP_label_1 && code[k].operands[0].value != next_label++)
                        refuse("labels are not numbered in the order they are defined");
                    max_opcode = std::max(max_opcode, code[k].opcode);
                }
                // The line inside a head is jumped over by the main loop, so it is counted here.
                if (n == 4)
                    line_count++;
                // Must be set before the function's body is printed, as label_text() uses it to
                // recognise "@info".
                current_info = code[i].operands[0].value;
                out += "\nfunction " + entry_names[code[i + n - 1].operands[0].value];
                if (n == 4)
                    out += " " + operand_text(code[i + 1].operands[0], DRUX_GENOP_line_1, 0);
                out += "\n";
                i += n - 1;
                h++;
                continue;
            }
            if (ins.opcode == DRUX_GENOP_int_code_end_0)
                break;
            if (ins.opcode == DRUX_GENOP_label_1) {
                if (ins.operands[0].tag != CT_U || ins.operands[0].value != next_label++)
                    refuse("labels are not numbered in the order they are defined");
                out += "@L" + std::to_string(ins.operands[0].value) + ":\n";
                continue;
            }
            // The assembler syntax has no func_info of its own; a "function" line stands for it.
            if (ins.opcode == DRUX_GENOP_func_info_3)
                refuse("a func_info outside a function head");
            out += "    ";
            out += gen_opc[ins.opcode].name;
            for (size_t k = 0; k < ins.operands.size(); k++)
                out += " " + operand_text(ins.operands[k], ins.opcode, k);
            out += "\n";
        }
        // The header's count is one more than the last label: labels 1 to 4 leave next_label at 5,
        // and the field must be 5.
        if (next_label != label_count)
            refuse("the label count differs from the labels in the code");
        // The field has a floor of 169: a highest opcode of 160 still needs 169, while 177 needs
        // 177.
        if (highest != (uint32_t)std::max(max_opcode, 169))
            refuse("the highest opcode field differs from the one the code needs");
        // first_use() admits no gaps, so a counter equal to the table size proves that each entry
        // was used. The line items have one extra for the placeholder.
        if (import_seen != imports.size() || lambda_seen != lambdas.size() || literal_seen != literals.size() ||
            (find("Line") && item_seen + 1 != line_items.size()))
            refuse("a table holds entries that the code does not use");
        if (const chunk::Chunk* c = find("Line"))
            if (get_u32(c->data + 8) != line_count)
                refuse("the line instruction count differs from the code");
        return out;
    }
};

}  // namespace

// The listing is assigned when the whole run succeeds. After a refusal it keeps its old content,
// and error holds the reason.
bool disassemble(const uint8_t* data, size_t size, std::string& listing, std::string& error)
{
    try {
        listing = Disassembler(data, size).run();
        return true;
    } catch (const Refuse& r) {
        error = r.message;
        return false;
    }
}

// Computes an MD5 over the contents of selected chunks, without their ids or sizes. A bad
// container returns false and leaves md5 untouched.
bool module_checksum(const uint8_t* data, size_t size, uint8_t md5[16])
{
    std::vector<chunk::Chunk> all;
    if (!chunk::walk(data, size, all))
        return false;
    // When an id occurs twice, the last chunk counts.
    std::map<std::string, chunk::Chunk> last;
    for (const chunk::Chunk& c : all)
        last[c.id] = c;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    // The order is fixed here, so the position of the chunks in the file does not affect the
    // result. Absent chunks are skipped.
    for (const char* id : {"AtU8", "Code", "StrT", "ImpT", "ExpT", "FunT", "LitT", "Meta"}) {
        auto it = last.find(id);
        if (it == last.end())
            continue;
        const chunk::Chunk& c = it->second;
        if (c.id != "FunT") {
            EVP_DigestUpdate(ctx, c.data, c.size);
            continue;
        }
        // The lambdas' old unique values do not count.
        static const uint8_t zero[4] = {0, 0, 0, 0};
        // The count word is hashed as it is; the minimum keeps a chunk shorter than that within
        // bounds.
        EVP_DigestUpdate(ctx, c.data, std::min<uint32_t>(c.size, 4));
        // Each lambda entry is 24 bytes, of which 20 are hashed and the last 4 replaced by zeros.
        // With two lambdas the chunk has 52 bytes and the entries start at 4 and 28.
        for (uint32_t at = 4; at + 24 <= c.size; at += 24) {
            EVP_DigestUpdate(ctx, c.data + at, 20);
            EVP_DigestUpdate(ctx, zero, 4);
        }
    }
    unsigned int len = 16;
    EVP_DigestFinal_ex(ctx, md5, &len);
    EVP_MD_CTX_free(ctx);
    return true;
}

}  // namespace qasm
