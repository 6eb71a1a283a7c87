// A code generator for the module-file fuzz target, which runs in the native
// builds where there is none: the loader back end drives it as it drives
// the real one, and it keeps exactly what the back end writes into
// generated code, the code header and the named blocks, each in an
// allocation of its own size, so that AddressSanitizer sees any write
// beyond a block's reserved size. Instructions only advance the offset.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "drux/code/drux_load_settings.h"
#include "drux/jit/drux_jit_main.h"

// Replaces machine code with a running byte offset: creating an assembler starts the offset just
// past the header, the emit functions add fixed amounts, and codegen turns the total into the
// address stored for each function. Named blocks take a separate path, copied into a map when
// embedded and handed back by name. Codegen has to run before the getters for header, base, code
// or lambda, which return null until then. The header outlives the assembler and is freed through
// druxasm_purge_module.
void fuzz_codegen_init(void)
{
    // The locals table is read only for listings: read it here too.
    qrts_jit_asm_dump = 1;
}

class DruxModuleAssembler {
public:
    int num_functions;
    // Counted from the start of the header, so it already includes the header's own bytes.
    size_t offset;
    // A map never moves its elements, so a pointer to one block's bytes survives adding other
    // names, but not embedding the same name again or deleting the assembler.
    std::map<std::string, std::vector<char>> blocks;
    drux_code_header* header = nullptr;  // the generated code: its header only
};

DruxModuleAssembler* druxasm_new_assembler(Term module, int num_labels, int num_functions, const DruxFile* file)
{
    auto* ma = new DruxModuleAssembler;
    ma->num_functions = num_functions;
    ma->offset = drux_code_header_size((Uint)num_functions);
    return ma;
}

bool druxasm_emit(DruxModuleAssembler* ma, unsigned specific_op, const DruxOp* op)
{
    // Every instruction counts as four bytes whatever its operands, and none is refused.
    ma->offset += 4;
    return true;
}

void druxasm_emit_coverage(DruxModuleAssembler* ma, void* counters, Uint index, Uint size) { ma->offset += 8; }
void druxasm_emit_loop_entry(DruxModuleAssembler* ma, Uint clone_label, Uint entry_label, Sint64 counter,
                             Sint64 stop, int step)
{
    // The sign of the counter picks the size: 0 adds 60 bytes, -1 adds 20.
    ma->offset += counter >= 0 ? 60 : 20;
}
void druxasm_emit_loop_back(DruxModuleAssembler* ma) { ma->offset += 52; }
void druxasm_set_append_alone(DruxModuleAssembler* ma, bool alone) {}
void druxasm_emit_append_run(DruxModuleAssembler* ma, Uint view, Uint bits) { ma->offset += 120; }
void druxasm_emit_append_run_back(DruxModuleAssembler* ma) { ma->offset += 8; }
void druxasm_set_append_run(DruxModuleAssembler* ma, bool on) {}
void druxasm_set_proven_range(DruxModuleAssembler* ma, Uint xreg, Sint64 min, Sint64 max) {}
void druxasm_drop_proven_range(DruxModuleAssembler* ma, Uint xreg) {}
void druxasm_emit_match_loop_entry(DruxModuleAssembler* ma, Uint clone_label, Uint entry_label,
                                   Uint unaligned_label, const DruxMatchLoop* loop)
{
    ma->offset += 60;
}
void druxasm_emit_match_pass(DruxModuleAssembler* ma, Uint clone_label) { ma->offset += 4; }
void druxasm_emit_match_loop_accumulate(DruxModuleAssembler* ma, Uint acc, Uint field, bool subtract)
{
    ma->offset += 12;
}
void druxasm_emit_match_loop_back(DruxModuleAssembler* ma, Uint entry_label) { ma->offset += 100; }
void druxasm_set_match_loop(DruxModuleAssembler* ma, Sint64 ctx, bool aligned) {}
void druxasm_delete_assembler(DruxModuleAssembler* ma) { delete ma; }

void druxasm_embed_rodata(DruxModuleAssembler* ma, const char* name, const char* data, size_t size)
{
    // An empty block gets no entry, so looking it up gives null. Embedding a name again replaces
    // its bytes.
    if (size)
        ma->blocks[name].assign(data, data + size);
}

void druxasm_embed_bss(DruxModuleAssembler* ma, const char* name, size_t size)
{
    // Zero-filled blocks share the map with the read-only ones, so druxasm_get_rodata finds them
    // too.
    if (size)
        ma->blocks[name].assign(size, 0);
}

const char* druxasm_codegen(DruxModuleAssembler* ma, const void** executable, void** writable,
                            const drux_code_header* in_header, const drux_code_header** out_exec_header,
                            drux_code_header** out_rw_header)
{
    // Uses the same function count as the constructor function did, so the starting offset equals
    // this size.
    const size_t size = drux_code_header_size((Uint)ma->num_functions);
    ma->header = (drux_code_header*)malloc(size);
    memcpy(ma->header, in_header, size);
    // Runs to num_functions inclusive: with 3 functions it writes entries 0 to 3, the last being
    // the end marker. It must follow the memcpy, which would otherwise overwrite these entries.
    // The addresses lie at or past the end of the allocation and serve only as numbers.
    for (int i = 0; i <= ma->num_functions; i++)
        ma->header->functions[i] = (const char*)ma->header + ma->offset;
    *executable = *writable = ma->header;
    *out_exec_header = *out_rw_header = ma->header;
    return nullptr;
}

const void* druxasm_get_rodata(DruxModuleAssembler* ma, const char* name)
{
    // Uses find because operator[] would add an empty block for an unknown name.
    auto it = ma->blocks.find(name);
    return it == ma->blocks.end() ? nullptr : it->second.data();
}

size_t druxasm_get_header(DruxModuleAssembler* ma, const drux_code_header** header)
{
    *header = ma->header;
    // This is the pretended code size; only the header part of it is backed by memory.
    return ma->offset;
}

const void* druxasm_get_base(DruxModuleAssembler* ma) { return ma->header; }
size_t druxasm_get_offset(DruxModuleAssembler* ma) { return ma->offset; }
const void* druxasm_get_code(DruxModuleAssembler* ma, int label) { return ma->header; }
const void* druxasm_get_lambda(DruxModuleAssembler* ma, int index) { return ma->header; }
const void* druxasm_get_on_load(DruxModuleAssembler* ma) { return nullptr; }
void druxasm_register_metadata(DruxModuleAssembler* ma, const drux_code_header* header) {}

// -1 is the empty catch chain, for which drux_catches_delmod has nothing to free.
int druxasm_patch_catches(DruxModuleAssembler* ma, char* rw_base) { return -1; }
void druxasm_patch_import(DruxModuleAssembler* ma, char* rw_base, int index, const export_* import) {}
void druxasm_patch_literal(DruxModuleAssembler* ma, char* rw_base, Sint index, Term literal) {}
void druxasm_patch_lambda(DruxModuleAssembler* ma, char* rw_base, int index, const void* fun_entry) {}
void druxasm_patch_strings(DruxModuleAssembler* ma, char* rw_base, const byte* string_table) {}

void druxasm_unseal_module(const void* executable, void* writable, size_t size) {}
void druxasm_seal_module(const void* executable, void* writable, size_t size) {}
void druxasm_flush_icache(const void* address, size_t size) {}
// Takes the pointer codegen returned as executable; the writable view is the same allocation, so
// it must not be freed as well.
void druxasm_purge_module(const void* executable) { free((void*)executable); }
