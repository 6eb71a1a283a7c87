// The listing as the assembler reads it: the module and its functions, each a
// sequence of label definitions and generic instructions with their operands
// still symbolic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qasm/qasm_term.h"

namespace qasm {

struct Operand {
    enum Kind {
        UNSIGNED,  // num
        INTEGER,   // term (an integer term of any size)
        ATOM,      // term (an atom)
        EMPTY_LIST,  // the empty list
        XREG,      // num
        YREG,      // num
        FREG,      // num
        TYPED,     // elems[0] the register, num the type index
        LABEL,     // name (a label of the function, "info", "entry"), or fun/arity
                   // for the entry of a function
        NOLABEL,   // label 0
        IMPORT,    // module, fun, arity
        LITERAL,   // term
        LIST,      // elems: an extended list of operands
        ALLOC,     // alloc: (kind, count) pairs
        LOC,       // name (the file; empty for the module's own), num (the line); has_file
        LAMBDA,    // fun, arity, num (free variables); uniq when has_uniq
        STRING,    // name: bytes to place in the string table
    };
    Kind kind = UNSIGNED;
    uint64_t num = 0;
    Term term;
    std::string name;
    std::string module, fun;
    uint64_t arity = 0;
    bool has_file = false;
    bool has_uniq = false;
    uint32_t uniq = 0;
    bool fun_ref = false;  // LABEL: refers to the entry of fun/arity
    std::vector<Operand> elems;
    std::vector<std::pair<uint64_t, uint64_t>> alloc;
    int line = 0;
};

struct Instruction {
    int opcode = 0;  // 0 for a label definition
    std::string label;
    std::vector<Operand> operands;
    int line = 0;
};

struct Function {
    std::string name;
    uint64_t arity = 0;
    bool has_loc = false;
    Operand loc;
    std::vector<Instruction> body;
    int line = 0;
};

struct Listing {
    std::string module;
    int module_line = 0;
    std::vector<std::pair<std::string, uint64_t>> exports;
    std::vector<int> export_lines;
    bool has_attributes = false, has_compile_info = false;
    Term attributes, compile_info;
    std::string strings;  // the initial string table
    bool compress_literals = false;
    uint32_t line_flags = 0;
    bool has_line_flags = false;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> raw_chunks;
    std::vector<Function> functions;
};

// Parses a listing; throws ListingError.
struct ListingError {
    int line;
    std::string message;
};
Listing parse_listing(const std::string& text);

}  // namespace qasm
