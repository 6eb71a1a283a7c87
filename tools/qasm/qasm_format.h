// The byte-level pieces of the module format that the assembler and the
// disassembler share: the compact term encoding of the instruction stream and
// big-endian fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qasm/qasm_term.h"

namespace qasm {

// The tags of the compact encoding (the low three bits of its first byte).
enum CompactTag { CT_U = 0, CT_I = 1, CT_A = 2, CT_X = 3, CT_Y = 4, CT_F = 5, CT_H = 6, CT_Z = 7 };

// Extended tags (the value of a CT_Z term).
enum ExtendedTag { EXT_LIST = 1, EXT_FLOAT_REG = 2, EXT_ALLOC_LIST = 3, EXT_LITERAL = 4, EXT_TYPED_REG = 5 };

// Writes a non-negative value with any tag but CT_I.
void compact_put(std::vector<uint8_t>& out, int tag, uint64_t value);
// Writes an integer with tag CT_I.
void compact_put_int(std::vector<uint8_t>& out, const BigInt& v);

struct CompactValue {
    int tag;
    uint64_t value;  // unless wide
    bool wide;       // the value did not fit: for CT_I `integer` holds it, else it is an overflow
    BigInt integer;  // CT_I: the value, always set
};
// Reads one compact term; false when the bytes run out or are malformed.
bool compact_get(const uint8_t*& p, const uint8_t* end, CompactValue& v);

// The old unique value a lambda gets unless the listing gives one.
uint32_t lambda_default_uniq(const std::string& fun, uint64_t arity);

void put_u32(std::vector<uint8_t>& out, uint32_t v);
uint32_t get_u32(const uint8_t* p);

}  // namespace qasm
