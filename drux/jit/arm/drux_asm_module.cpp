// The module assembler's reach machinery: the label table, the rule that
// gives every reference a label within reach, veneers, the constant pool,
// pending label literals, stub sections, far jumps, operand lists in memory,
// and the end of a module's code.
//
// Offsets here are byte offsets from the start of the text section, where
// all code, veneers and pool slots lie (only long operand lists and the
// loader's named blocks go to ".rodata").
#include <algorithm>
#include <climits>
#include <string>

#include "base/qrts_printf.h"
#include "drux/jit/arm/drux_asm.h"
#include "drux/term/qrts_atom.h"

using namespace asmjit;

// What a slot holds until its value is patched in after code generation.
static constexpr Uint64 UNPATCHED_WORD = LLONG_MAX;
static constexpr Uint64 UNPATCHED_CATCH = INT_MAX;

// The most bytes each pending stub takes when placed: a veneer (ldr, br,
// alignment, the 8-byte address), a constant (alignment, 8 bytes), a label
// literal (8 bytes; the label literals share one alignment); and a stub
// section's branch around itself.
static constexpr Sint64 VENEER_BYTES = 20;
static constexpr Sint64 CONSTANT_BYTES = 12;
static constexpr Sint64 LABEL_LITERAL_BYTES = 8;
static constexpr Sint64 SECTION_BYTES = 4;
static constexpr Sint64 ALIGN_BYTES = 4;
// The most bytes of code and of new stubs that may come between two checks
// for due stubs (one instruction, or the stretch of a long emitter between
// its own checks), and the room a stub section leaves beyond that, so that
// the next section is not due at once.
static constexpr Sint64 STUB_LOOKAHEAD = 8192;
static constexpr Sint64 STUB_SLACK = 4096;

DruxModuleAssembler::DruxModuleAssembler(const DruxGlobalAssembler* ga, Term module, int num_labels,
                                         const DruxFile* file)
    : DruxAssembler(drux_atom_text(module)),
      DruxModuleAssemblerCommon(file, module),
      ga(ga),
      cache(SCHED_REGS, STOP)
{
    initLabels(num_labels);
}

DruxModuleAssembler::DruxModuleAssembler(const DruxGlobalAssembler* ga, Term module, int num_labels,
                                         int num_functions, const DruxFile* file)
    : DruxModuleAssembler(ga, module, num_labels, file)
{
    // The code header's room, at offset 0 of the module.
    codeHeader = a.newLabel();
    a.align(AlignMode::kCode, 8);
    a.bind(codeHeader);
    embed_zeros(drux_code_header_size(num_functions));
}

void DruxModuleAssembler::initLabels(int num_labels)
{
    rawLabels.reserve(num_labels + 1);
    if (!hasListing()) {
        for (int i = 1; i < num_labels; i++)
            rawLabels[i] = a.newLabel();
    } else {
        // Named for the listing: functions as Function/Arity, the rest by number.
        std::vector<const DruxFileExport*> functions;
        if (druxFile) {
            for (int i = 0; i < druxFile->exports.count; i++)
                functions.push_back(&druxFile->exports.entries[i]);
            for (int i = 0; i < druxFile->locals.count; i++)
                functions.push_back(&druxFile->locals.entries[i]);
            std::sort(functions.begin(), functions.end(),
                      [](const DruxFileExport* x, const DruxFileExport* y) { return x->label < y->label; });
        }
        size_t next = 0;
        for (int i = 1; i < num_labels; i++) {
            while (next < functions.size() && functions[next]->label < i)
                next++;
            char name[MAX_ATOM_SZ_LIMIT];
            if (next < functions.size() && functions[next]->label == i)
                qrts_snprintf(name, sizeof name, "%T/%d", functions[next]->function, functions[next]->arity);
            else
                snprintf(name, sizeof name, "label_%d", i);
            Label label = a.newNamedLabel(name);
            // Two entries of a malformed file may give one name twice.
            rawLabels[i] = label.isValid() ? label : a.newLabel();
        }
    }

    if (druxFile) {
        for (int i = 0; i < druxFile->lambdas.count; i++) {
            const DruxFileLambda& lambda = druxFile->lambdas.entries[i];
            // A lambda without free variables starts at its own label; the
            // others at a trampoline that their instruction binds later.
            lambdas[i].trampoline = lambda.num_free == 0 ? rawLabels.at(lambda.label) : a.newLabel();
        }
    }
}

// ---------------------------------------------------------------------------
// Labels and veneers

template <typename Map>
typename Map::mapped_type* DruxModuleAssembler::reusable(Map& map, const typename Map::key_type& key,
                                                         Sint64 reach)
{
    Sint64 here = offset();
    auto [first, last] = map.equal_range(key);
    for (auto it = first; it != last; ++it) {
        auto& entry = it->second;
        if (code.isLabelBound(entry.anchor)) {
            Sint64 at = (Sint64)code.labelEntry(entry.anchor)->offset();
            if (here - reach <= at && at <= here + reach)
                return &entry;
        } else if (entry.deadline <= here + reach) {
            // It will be placed at or before its deadline, after here.
            return &entry;
        }
    }
    return nullptr;
}

Label DruxModuleAssembler::resolve_drux_label(const ArgLabel& label, Displacement disp)
{
    Label target = rawLabels.at((int)label.value);
    const char* name = hasListing() ? code.labelEntry(target)->name() : nullptr;
    return resolve_label(target, disp, name);
}

Label DruxModuleAssembler::resolve_label(Label target, Displacement disp, const char* name)
{
    Sint64 here = offset();
    if (code.isLabelBound(target) && (Sint64)code.labelEntry(target)->offset() >= here - disp)
        return target;  // behind, within reach

    if (Veneer* veneer = reusable(veneers, target.id(), disp))
        return veneer->anchor;

    Label anchor;
    if (name) {
        std::string veneer_name = std::string("@") + name + "-" + std::to_string(veneerCounter++);
        anchor = a.newNamedLabel(veneer_name.c_str());
    }
    if (!anchor.isValid())
        anchor = a.newLabel();
    auto it = veneers.emplace(target.id(), Veneer{here + disp, anchor, target});
    pendingVeneers.emplace(here + disp, &it->second);
    note_pending_stub(here + disp, VENEER_BYTES);
    return anchor;
}

Label DruxModuleAssembler::resolve_fragment(const void* target, Displacement disp)
{
    auto [it, fresh] = fragmentLabels.try_emplace(target);
    if (fresh)
        it->second = a.newLabel();
    return resolve_label(it->second, disp);
}

void DruxModuleAssembler::bind_veneer_target(Label target)
{
    // A veneer not placed yet becomes the target itself: its branches reach
    // the target directly, and nothing of it is placed.
    auto [first, last] = veneers.equal_range(target.id());
    for (auto it = first; it != last; ++it) {
        Veneer& veneer = it->second;
        if (code.isLabelBound(veneer.anchor))
            continue;
        a.bind(veneer.anchor);
        auto [from, to] = pendingVeneers.equal_range(veneer.deadline);
        for (auto pending = from; pending != to; ++pending) {
            if (pending->second == &veneer) {
                pendingVeneers.erase(pending);
                pendingStubBytes -= VENEER_BYTES;
                break;
            }
        }
    }
    a.bind(target);
}

void DruxModuleAssembler::emit_veneer(Veneer& veneer)
{
    a.bind(veneer.anchor);
    if (code.isLabelBound(veneer.target) &&
        offset() - (Sint64)code.labelEntry(veneer.target)->offset() <= disp128MB) {
        a.b(veneer.target);
    } else {
        Label literal = a.newLabel();
        a.ldr(ADDR_SCRATCH, arm::ptr(literal));
        a.br(ADDR_SCRATCH);
        a.align(AlignMode::kCode, 8);
        a.bind(literal);
        a.embedLabel(veneer.target);
    }
}

// ---------------------------------------------------------------------------
// The constant pool and label literals

arm::Mem DruxModuleAssembler::embed_constant(const ArgVal& value, Displacement disp)
{
    if (Constant* constant = reusable(constants, value, disp))
        return arm::ptr(constant->anchor);
    auto it = constants.emplace(value, Constant{offset() + disp, a.newLabel(), value});
    pendingConstants.emplace(offset() + disp, &it->second);
    note_pending_stub(offset() + disp, CONSTANT_BYTES);
    return arm::ptr(it->second.anchor);
}

void DruxModuleAssembler::emit_constant(Constant& constant)
{
    a.align(AlignMode::kData, 8);
    a.bind(constant.anchor);
    const ArgVal& value = constant.value;
    switch (value.kind) {
    case ArgValKind::Word:
    case ArgValKind::Immediate:
        a.embedUInt64(value.value);
        break;
    case ArgValKind::Label:
        a.embedLabel(rawLabels.at((int)value.value));
        break;
    case ArgValKind::Literal:
        a.embedUInt64(UNPATCHED_WORD);
        literals[(Sint)value.value].push_back(constant.anchor);
        break;
    case ArgValKind::Export:
        a.embedUInt64(UNPATCHED_WORD);
        imports[(int)value.value].push_back(constant.anchor);
        break;
    case ArgValKind::Lambda:
        a.embedUInt64(UNPATCHED_WORD);
        lambdas.at((int)value.value).patches.push_back(constant.anchor);
        break;
    case ArgValKind::Catch:
        a.embedUInt64(UNPATCHED_CATCH);
        catches.push_back({constant.anchor, rawLabels.at((int)value.value)});
        break;
    case ArgValKind::BytePtr:
        a.embedUInt64(UNPATCHED_WORD);
        strings.push_back({constant.anchor, value.value});
        break;
    default:
        qmb_assert_error("!\"constant of a register kind\"", __func__, __FILE__, __LINE__);
    }
}

arm::Mem DruxModuleAssembler::embed_label(Label label, Displacement disp)
{
    if (PendingLabel* pending = reusable(pendingLabels, label.id(), disp))
        return arm::ptr(pending->anchor);
    auto it = pendingLabels.emplace(label.id(), PendingLabel{offset() + disp, a.newLabel(), label});
    pendingLabelQueue.emplace(offset() + disp, &it->second);
    note_pending_stub(offset() + disp, LABEL_LITERAL_BYTES);
    return arm::ptr(it->second.anchor);
}

void DruxModuleAssembler::flush_pending_labels()
{
    if (pendingLabelQueue.empty())
        return;
    a.align(AlignMode::kCode, 8);
    for (auto [deadline, pending] : pendingLabelQueue) {
        if (offset() > deadline && firstError.empty())
            firstError = "a label literal placed beyond its reach";
        a.bind(pending->anchor);
        a.embedLabel(pending->target);
        pendingStubBytes -= LABEL_LITERAL_BYTES;
    }
    pendingLabelQueue.clear();
}

// ---------------------------------------------------------------------------
// Stub sections

void DruxModuleAssembler::note_pending_stub(Sint64 deadline, Sint64 size)
{
    // It comes before at most every other pending stub, and behind at most
    // all of them.
    pendingStubBytes += size;
    stubRoom = std::min(stubRoom - size, deadline - pendingStubBytes - SECTION_BYTES - ALIGN_BYTES);
}

Sint64 DruxModuleAssembler::stub_room(std::vector<Sint64>* behind) const
{
    Sint64 at = SECTION_BYTES, room = INT64_MAX;
    if (!pendingLabelQueue.empty())
        at += ALIGN_BYTES;
    for (const auto& [deadline, pending] : pendingLabelQueue) {
        at += LABEL_LITERAL_BYTES;
        room = std::min(room, deadline - at);
    }
    // Veneers and constants in the order flush_pending_stubs places them:
    // by deadline, a veneer before a constant of the same deadline.
    std::vector<Sint64> rooms;
    auto v = pendingVeneers.begin();
    auto c = pendingConstants.begin();
    while (v != pendingVeneers.end() || c != pendingConstants.end()) {
        Sint64 deadline;
        if (c == pendingConstants.end() || (v != pendingVeneers.end() && v->first <= c->first)) {
            deadline = v->first;
            ++v;
            at += VENEER_BYTES;
        } else {
            deadline = c->first;
            ++c;
            at += CONSTANT_BYTES;
        }
        room = std::min(room, deadline - at);
        rooms.push_back(deadline - at);
    }
    if (behind) {
        behind->assign(rooms.size() + 1, INT64_MAX);
        for (size_t k = rooms.size(); k-- > 0;)
            (*behind)[k] = std::min((*behind)[k + 1], rooms[k]);
    }
    return room;
}

void DruxModuleAssembler::check_pending_stubs()
{
    Sint64 here = offset();
    // Many pending stubs are due long before the first of them would be
    // alone: a section is due once what is pending may not all fit before
    // its deadlines after the next check's stretch of code. The bound kept
    // as stubs are made says when to look closer.
    bool crowded = false;
    if (here + STUB_LOOKAHEAD > stubRoom) {
        stubRoom = stub_room();
        crowded = here + STUB_LOOKAHEAD > stubRoom;
    }
    if (crowded || lastStubCheckOffset + 4096 < here ||
        (lastStubCheckOffset + 3968 < here && here == lastNoFallthroughOffset)) {
        lastStubCheckOffset = here;
        flush_pending_stubs(8192);
    }
    // Behind code that does not fall through, label literals need no branch
    // around them.
    if (offset() == lastNoFallthroughOffset)
        flush_pending_labels();
}

void DruxModuleAssembler::flush_pending_stubs(Sint64 margin)
{
    Label end;
    auto open = [&] {
        if (end.isValid())
            return;
        end = a.newLabel();
        comment("%s", "Begin stub section");
        if (offset() != lastNoFallthroughOffset)
            a.b(end);
    };

    // What must be placed now: every stub due within the margin, and, in
    // the order of their deadlines, as many as it takes for the least room
    // of the rest (behind[k] once k are placed) to outlast the next check.
    std::vector<Sint64> behind;
    stub_room(&behind);
    const Sint64 keep = offset() + STUB_LOOKAHEAD + STUB_SLACK;

    if (!pendingLabelQueue.empty()) {
        open();
        flush_pending_labels();
    }
    size_t k = 0;
    while (!pendingVeneers.empty() || !pendingConstants.empty()) {
        auto v = pendingVeneers.begin();
        auto c = pendingConstants.begin();
        bool veneer = c == pendingConstants.end() || (v != pendingVeneers.end() && v->first <= c->first);
        const Sint64 deadline = veneer ? v->first : c->first;
        if (deadline > offset() + margin && behind[k] >= keep)
            break;
        open();
        if (offset() > deadline && firstError.empty())
            firstError = veneer ? "a veneer placed beyond its reach" : "a constant placed beyond its reach";
        if (veneer) {
            Veneer* placed = v->second;
            pendingVeneers.erase(v);
            emit_veneer(*placed);
            pendingStubBytes -= VENEER_BYTES;
        } else {
            Constant* placed = c->second;
            pendingConstants.erase(c);
            emit_constant(*placed);
            pendingStubBytes -= CONSTANT_BYTES;
        }
        k++;
    }

    if (end.isValid()) {
        comment("%s", "End stub section");
        a.bind(end);
    }
    stubRoom = stub_room();
}

void DruxModuleAssembler::flush_last_error()
{
    if (offset() == lastErrorOffset)
        a.nop();
}

// ---------------------------------------------------------------------------
// Operand lists

void DruxModuleAssembler::embed_vararg_rodata(std::span<const ArgVal> args, const Gp& reg)
{
    Label data = a.newLabel(), next = a.newLabel();
    // Short lists go inline behind a branch; long ones to ".rodata", found
    // through an address literal.
    bool inline_list = args.size() <= 6;
    if (inline_list) {
        a.adr(reg, data);
        a.b(next);
    } else {
        a.ldr(reg, embed_label(data, disp32K));
        a.section(rodata);
    }

    a.align(AlignMode::kData, 8);
    a.bind(data);
    for (const ArgVal& arg : args) {
        a.align(AlignMode::kData, 8);
        switch (arg.kind) {
        case ArgValKind::Word:
        case ArgValKind::Immediate:
            a.embedUInt64(arg.value);
            break;
        // Registers as their consumers read them: number * 16 + 3 for X,
        // number * 16 + 7 for Y.
        case ArgValKind::XReg:
            a.embedUInt64((UWord)arg.regNumber() * 16 + 3);
            break;
        case ArgValKind::YReg:
            a.embedUInt64((UWord)arg.regNumber() * 16 + 7);
            break;
        case ArgValKind::Label:
            a.embedLabel(rawLabels.at((int)arg.value));
            break;
        case ArgValKind::Literal: {
            Label slot = a.newLabel();
            a.bind(slot);
            a.embedUInt64(UNPATCHED_WORD);
            literals[(Sint)arg.value].push_back(slot);
            break;
        }
        default:
            qmb_assert_error("!\"error\"", __func__, __FILE__, __LINE__);
        }
    }

    if (!inline_list)
        a.section(code.textSection());
    a.bind(next);
}

// ---------------------------------------------------------------------------
// Framing

void DruxModuleAssembler::emit_i_nif_padding()
{
    // The entry follows the information block's label.
    Label entry = rawLabels.at(functions.back() + 1);
    Sint64 body = offset() - (Sint64)code.labelEntry(entry)->offset();
    constexpr Sint64 nif_stub_size = 240;
    if (body < nif_stub_size)
        embed_zeros(nif_stub_size - body);
}

void DruxModuleAssembler::emit_nyi(const char* message)
{
    a.mov(CARG1, imm((UWord)message));
    a.bl(resolve_fragment((const void*)drux_nyi, disp128MB));
}

void DruxModuleAssembler::emit_int_code_end()
{
    if (yieldResume.isValid() && !code.isLabelBound(yieldResume))
        a.bind(yieldResume);
    codeEnd = a.newLabel();
    a.bind(codeEnd);
    // Control that runs past the last function stops here.
    emit_nyi("int_code_end");
    lastNoFallthroughOffset = offset();

    // Everything due within the far jumps to come and a margin, then the far
    // jumps (a 64-bit move and a branch, at most 32 bytes each), then the rest.
    flush_pending_stubs(32 * (Sint64)fragmentLabels.size() + dispMin);
    for (const auto& [target, label] : fragmentLabels) {
        bind_veneer_target(label);
        mov_address(ADDR_SCRATCH, (UWord)target);
        a.br(ADDR_SCRATCH);
    }
    lastNoFallthroughOffset = offset();
    flush_pending_stubs(disp128MB);
}

const void* DruxModuleAssembler::getCode(int label)
{
    return DruxAssemblerCommon::getCode(rawLabels.at(label));
}

const void* DruxModuleAssembler::getLambda(int index)
{
    return DruxAssemblerCommon::getCode(lambdas.at(index).trampoline);
}
