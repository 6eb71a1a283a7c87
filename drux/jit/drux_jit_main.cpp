// Starting the JIT, installing the built-in functions' export entries, the
// scheduler threads' entry into generated code, and the plain functions
// through which the loader drives the assemblers.
#include "drux/jit/drux_jit_main.h"

#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/code/drux_load_settings.h"
#include "drux/code/drux_shared_code.h"
#include "drux/code/qrts_export.h"
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_memory.h"
#include "drux/term/qrts_atom.h"
#include "sys/posix/qrts_exit.h"

// Brings up the shared assembler and a small built-in module, gives the built-in functions their
// export entries, and forwards the loader's calls to module assemblers. Start-up order matters:
// druxasm_init creates the global assembler and fills drux_shared_code, and init_emulator then
// copies the export trampoline from there into each export. process_main and new module assemblers
// also rely on the global assembler. For a loaded module the wrappers follow one assembler from
// creation through emitting, code generation and patching to deletion.
const DruxGlobalAssembler* drux_global_assembler;

// The assembler of the internal module (kept for the life of the runtime).
static DruxModuleAssembler* internal_module;

// The internal module qrts_druxasm: seven functions of one instruction each,
// fixed entry and return points of processes.
struct InternalFunction {
    Term name;
    Uint arity;
    int body;  // a specific instruction without operands
    // Points at the slot in drux_shared_code that receives the address of the function's body once
    // the code has been generated.
    QrtsCodePtr* address;
};

// Only checks that executable memory can be had and ends the runtime otherwise. It runs before the
// first assembler is created, so nothing is generated without usable memory.
static void pick_allocator(void)
{
    if (!drux_jit_memory_usable())
        QRTS_INTERNAL_ERROR("jit: Failed to allocate executable+writable memory. Either allow this or disable "
                            "both the '+JPperf' and '+JMsingle' options.");
}

// Builds the internal module by hand, with the same emit, codegen, register and flush steps as
// other modules, then publishes its body addresses and the shared fragments' addresses in
// drux_shared_code. The global assembler has to exist first, because the module assembler is
// constructed over it.
void druxasm_init(void)
{
    Term module = am_atom_put("qrts_druxasm", 12);
    // Executable memory is dual-mapped here (drux_jit_memory.h), never
    // writable and executable at one address.
    qrts_jit_single_map = 0;
    pick_allocator();
    auto* ga = new DruxGlobalAssembler();
    drux_global_assembler = ga;

    const InternalFunction functions[] = {
        {am_run_process, 3, DRUX_OP_i_apply_only, &drux_shared_code.run_process},
        {am_normal_exit, 0, DRUX_OP_normal_exit, &drux_shared_code.normal_exit},
        {am_continue_exit, 0, DRUX_OP_continue_exit, &drux_shared_code.continue_exit},
        {am_exception_trace, 0, DRUX_OP_return_trace, &drux_shared_code.exception_trace},
        {am_return_trace, 0, DRUX_OP_return_trace, &drux_shared_code.return_trace},
        {am_return_to_trace, 0, DRUX_OP_i_return_to_trace, &drux_shared_code.return_to_trace},
        {am_call_trace_return, 0, DRUX_OP_i_call_trace_return, &drux_shared_code.call_trace_return},
    };
    const int count = (int)(sizeof functions / sizeof functions[0]);
    // Labels are numbered from 1, two for each function, so the label count is one more than the
    // highest label: seven functions use labels 1 to 14 and the count is 15.
    internal_module = new DruxModuleAssembler(ga, module, 2 * count + 1, count, nullptr);
    for (int k = 0; k < count; k++) {
        // Function k has its info label at 2k + 1 and its body label at 2k + 2. For normal_exit, k
        // is 1, which gives labels 3 and 4.
        const ArgVal info_label(ArgValKind::Label, 2 * k + 1), body_label(ArgValKind::Label, 2 * k + 2);
        const ArgVal align(ArgValKind::Word, 8);
        // The operands of the function's info: its own info label number, then module, name and
        // arity.
        const ArgVal info[] = {ArgVal(ArgValKind::Word, 2 * k + 1), ArgVal(ArgValKind::Immediate, module),
                               ArgVal(ArgValKind::Immediate, functions[k].name),
                               ArgVal(ArgValKind::Word, functions[k].arity)};
        const ArgVal first[] = {info_label, align}, second[] = {body_label, align};
        internal_module->emit(DRUX_OP_aligned_label_Lt, first);
        internal_module->emit(DRUX_OP_i_func_info_IaaI, info);
        internal_module->emit(DRUX_OP_aligned_label_Lt, second);
        internal_module->emit(functions[k].body, {});
    }
    internal_module->emit(DRUX_OP_int_code_end, {});

    drux_code_header header_template;
    // Fields that are not set below must be zero, since the template is a local variable with no
    // initial contents.
    memset(&header_template, 0, sizeof header_template);
    header_template.num_functions = count;
    const void* executable;
    void* writable;
    const drux_code_header* exec_header;
    drux_code_header* rw_header;
    // A failure here ends the start-up, as nothing could run without these entry points. On
    // success the out parameters hold both views of the code and of its header.
    QRTS_ASSERT_ALWAYS(internal_module->codegen(&executable, &writable, &header_template, &exec_header, &rw_header));
    internal_module->register_metadata(exec_header);
    // druxasm_get_header supplies the code size for the flush and stores the header's address in
    // exec_header once more.
    drux_jit_flush_icache(executable, druxasm_get_header(internal_module, &exec_header));
    drux_jit_write_access(false);
    // Uses the body label, not the info label, so a process that continues at one of these
    // addresses starts at the instruction itself. The first row, run_process, gets label 2.
    for (int k = 0; k < count; k++)
        *functions[k].address = internal_module->getCode(2 * k + 2);

    drux_shared_code.save_calls_export = ga->get(DruxGlobalLabel::dispatch_save_calls_export);
    drux_shared_code.save_calls_fun = ga->get(DruxGlobalLabel::dispatch_save_calls_fun);
    drux_shared_code.export_trampoline = ga->get(DruxGlobalLabel::export_trampoline);
    drux_shared_code.bif_export_trap = ga->get(DruxGlobalLabel::bif_export_trap);
    drux_shared_code.exit = ga->get(DruxGlobalLabel::process_exit);
    drux_shared_code.unloaded_fun = ga->get(DruxGlobalLabel::unloaded_fun);
    drux_shared_code.i_line_breakpoint_cleanup = ga->get(DruxGlobalLabel::i_line_breakpoint_cleanup);
}

// Must run after druxasm_init: the address stored for each code index is
// drux_shared_code.export_trampoline, which is set there.
void init_emulator(void)
{
    // The trap exports first: their set-up refuses a row of too high an
    // arity before any export entry is made.
    qrts_init_bif_exports(bif_table, QRTS_BIF_SIZE, bif_trap_exports__);
    for (int i = 0; i < QRTS_BIF_SIZE; i++) {
        const BifEntry& entry = bif_table[i];
        export_* ep = qrts_export_put(entry.module, entry.name, entry.arity);
        ep->code_info[0] = 0;
        ep->info = {entry.module, entry.name, entry.arity};
        // The export remembers its row, so bif_number is an index into bif_table.
        ep->bif_number = i;
        // Called through the export (apply, a remote fun, an export fun), the
        // trampoline runs the row's function.
        ep->trampoline.op = DRUX_OP_call_bif_W;
        ep->trampoline.bif = entry.f;
        // Every code index gets the same address, so a built-in function stays callable whichever
        // index is active.
        for (int ix = 0; ix < QRTS_NUM_CODE_IX; ix++)
            ep->addresses[ix] = drux_shared_code.export_trampoline;
    }
}

// The generated loop is not expected to come back. Should it do so, the runtime aborts with the
// scheduler's number, which also keeps the promise of QRTS_NORETURN.
void process_main(QrtsSchedulerData* esdp)
{
    auto loop = (void (*)(QrtsSchedulerData*))drux_global_assembler->get(DruxGlobalLabel::process_main);
    loop(esdp);
    qrts_exit(QRTS_EXIT_ABORT, "Scheduler thread number %beu terminated\n", esdp->no);
}

int qrts_drux_jump_table(void) { return 1; }

// ---------------------------------------------------------------------------
// The assemblers as the loader drives them

DruxModuleAssembler* druxasm_new_assembler(Term module, int num_labels, int num_functions, const DruxFile* file)
{
    return new DruxModuleAssembler(drux_global_assembler, module, num_labels, num_functions, file);
}

// The span covers op->arity operands and points into op itself, so op has to stay unchanged until
// the call returns.
bool druxasm_emit(DruxModuleAssembler* ma, unsigned specific_op, const DruxOp* op)
{
    // The loader's operand records are converted in place (ArgVal has their
    // layout).
    return ma->emit(specific_op, std::span<const ArgVal>((const ArgVal*)op->a, (size_t)op->arity));
}

// Lays the stub out like an ordinary function: label 1 before the function info, label 2 before
// the body. The body is a breakpoint trampoline followed by the native call. The local assembler
// writes straight into buf and is gone on return, so buf alone holds the result.
void druxasm_emit_call_nif(const QrtsCodeMFA_* mfa, const void* normal_fptr, const void* lib,
                           const void* dirty_fptr, char* buf, size_t buf_size)
{
    DruxModuleAssembler stub(drux_global_assembler, mfa->module, 3, nullptr);
    const ArgVal align(ArgValKind::Word, 8);
    const ArgVal first[] = {ArgVal(ArgValKind::Label, 1), align}, second[] = {ArgVal(ArgValKind::Label, 2), align};
    const ArgVal info[] = {ArgVal(ArgValKind::Word, 1), ArgVal(ArgValKind::Immediate, mfa->module),
                           ArgVal(ArgValKind::Immediate, mfa->function), ArgVal(ArgValKind::Word, mfa->arity)};
    const ArgVal call[] = {ArgVal(ArgValKind::Word, (UWord)normal_fptr), ArgVal(ArgValKind::Word, (UWord)lib),
                           ArgVal(ArgValKind::Word, (UWord)dirty_fptr)};
    stub.emit(DRUX_OP_aligned_label_Lt, first);
    stub.emit(DRUX_OP_i_func_info_IaaI, info);
    stub.emit(DRUX_OP_aligned_label_Lt, second);
    stub.emit(DRUX_OP_i_breakpoint_trampoline, {});
    stub.emit(DRUX_OP_call_nif_WWW, call);
    stub.codegen(buf, buf_size);
}

void druxasm_delete_assembler(DruxModuleAssembler* ma) { delete ma; }

const char* druxasm_codegen(DruxModuleAssembler* ma, const void** executable, void** writable,
                            const drux_code_header* in_header, const drux_code_header** out_exec_header,
                            drux_code_header** out_rw_header)
{
    if (!ma->codegen(executable, writable, in_header, out_exec_header, out_rw_header))
        return ma->error().c_str();
    return nullptr;
}

void druxasm_register_metadata(DruxModuleAssembler* ma, const drux_code_header* header)
{
    ma->register_metadata(header);
}

size_t druxasm_get_header(DruxModuleAssembler* ma, const drux_code_header** header)
{
    *header = ma->getCodeHeader();
    return ma->getCodeSize();
}

const void* druxasm_get_base(DruxModuleAssembler* ma) { return ma->getBaseAddress(); }
size_t druxasm_get_offset(DruxModuleAssembler* ma) { return ma->getOffset(); }
const void* druxasm_get_code(DruxModuleAssembler* ma, int label) { return ma->getCode(label); }
const void* druxasm_get_lambda(DruxModuleAssembler* ma, int index) { return ma->getLambda(index); }
const void* druxasm_get_on_load(DruxModuleAssembler* ma) { return ma->getOnLoad(); }
const void* druxasm_get_rodata(DruxModuleAssembler* ma, const char* name) { return ma->getCode(name); }

// A size of zero embeds nothing, so no data is registered under that name. The same holds for
// druxasm_embed_bss.
void druxasm_embed_rodata(DruxModuleAssembler* ma, const char* name, const char* data, size_t size)
{
    if (size)
        ma->embed_rodata(name, data, size);
}

void druxasm_embed_bss(DruxModuleAssembler* ma, const char* name, size_t size)
{
    if (size)
        ma->embed_bss(name, size);
}

int druxasm_patch_catches(DruxModuleAssembler* ma, char* rw_base) { return ma->patchCatches(rw_base); }

void druxasm_patch_import(DruxModuleAssembler* ma, char* rw_base, int index, const export_* import)
{
    ma->patchImport(rw_base, index, import);
}

void druxasm_patch_literal(DruxModuleAssembler* ma, char* rw_base, Sint index, Term literal)
{
    ma->patchLiteral(rw_base, index, literal);
}

void druxasm_patch_lambda(DruxModuleAssembler* ma, char* rw_base, int index, const void* fun_entry)
{
    ma->patchLambda(rw_base, index, fun_entry);
}

void druxasm_patch_strings(DruxModuleAssembler* ma, char* rw_base, const byte* string_table)
{
    ma->patchStrings(rw_base, string_table);
}

// The arguments are not used here or when sealing: write access is switched for the calling thread
// as a whole, not for one module's block.
void druxasm_unseal_module(const void* executable, void* writable, size_t size) { drux_jit_write_access(true); }
void druxasm_seal_module(const void* executable, void* writable, size_t size) { drux_jit_write_access(false); }
void druxasm_flush_icache(const void* address, size_t size) { drux_jit_flush_icache(address, size); }
void druxasm_purge_module(const void* executable) { drux_jit_release(executable); }

int druxasm_is_line_breakpoint_trampoline(const void* address)
{
    return drux_global_assembler->is_line_breakpoint_trampoline(address);
}
