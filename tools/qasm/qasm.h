// The module assembler and disassembler.
//
// A listing (docs/listing-format.md) describes one module: its name, exports,
// attributes and functions, each function a sequence of generic instructions
// with symbolic labels. The assembler derives every table of the module file
// from it and writes the file; the disassembler prints a module file back as
// a listing that assembles to the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qasm {

// Assembles the listing `text`. On failure returns false and sets `error` to
// "<file_name>:<line>: <message>"; no file is produced for a bad listing.
bool assemble(const std::string& text, const std::string& file_name, std::vector<uint8_t>& out,
              std::string& error);

// Prints a module file as a listing. Fails with a message for a file that is
// malformed or that a listing cannot express.
bool disassemble(const uint8_t* data, size_t size, std::string& listing, std::string& error);

// The module checksum the loader computes for a well-formed module file.
bool module_checksum(const uint8_t* data, size_t size, uint8_t md5[16]);

// Byte-level helpers shared by the assembler, the disassembler and tests.
namespace chunk {
struct Chunk {
    std::string id;
    const uint8_t* data;
    uint32_t size;
};
// Walks the container; false when it is not a sound "FOR1"/"DRUX" form.
bool walk(const uint8_t* data, size_t size, std::vector<Chunk>& chunks);
// Builds a container from (id, data) pairs, padding each chunk to 4 bytes.
std::vector<uint8_t> build(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& chunks);
}  // namespace chunk

}  // namespace qasm
