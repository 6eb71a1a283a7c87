// The module file reader and the literal store.
#include "drux/code/drux_file.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

#include "drux/code/drux_load_settings.h"
#include "drux/code/drux_ops_reader.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/term/qrts_utf8.h"
#include "sys/posix/qrts_exit.h"

// Reads a compiled module held in memory into a DruxFile and stores its literal terms.
// druxfile_read checks the container, finds the chunks in one walk and hands them to one reader
// per table. Each reader checks its counts against the chunk's size before it allocates, and the
// atom table comes before the tables that index it. Code, strings and attributes stay as pointers
// into the input, while tables and literals are owned by the DruxFile until druxfile_free.
// Literals lie in two tables, those of the file under indexes from 0 up and added ones under
// negative indexes, and druxfile_move_literals moves both to their final memory.
static Uint32 get_u32(const byte* p)
{
    return ((Uint32)p[0] << 24) | ((Uint32)p[1] << 16) | ((Uint32)p[2] << 8) | p[3];
}

// The caller must have bounded count first, since the product is not checked here. The memory type
// has to match the one druxfile_free passes when it gives the table back.
static void* alloc_table(Uint count, Uint entry_size)
{
    return qrts_alloc(QRTS_ALC_T_PREPARED_CODE, count * entry_size);
}

// ---------------------------------------------------------------------------
// The container

bool iff_init(const byte* data, Uint size, IFF_File* form)
{
    // The size test comes first because the length word is read from bytes 4 to 7 and size - 8
    // below would wrap for a shorter input.
    if (size < 8 || memcmp(data, "FOR1", 4) != 0)
        return false;
    Uint32 length = get_u32(data + 4);
    // Bytes after the form are tolerated: with size 100 a length of 80 is accepted and the last 12
    // bytes are ignored, while a length of 93 is refused because only 92 bytes follow the header.
    if (length > size - 8)
        return false;
    form->size = length;
    form->data = data + 8;
    return true;
}

// Walks the chunks of the form, filling chunks[i] with the last occurrence
// of ids[i]. Every chunk, with its padding, must lie inside the form and the
// walk must end exactly at its end.
static bool iff_walk(const IFF_File* form, const Uint32* ids, int n, IFF_Chunk* chunks)
{
    // A chunk that does not occur keeps size 0 and a null pointer, so the readers treat an absent
    // chunk and an empty one alike by testing the size.
    for (int i = 0; i < n; i++)
        chunks[i] = {ids[i], 0, nullptr};
    if (form->size < 4 || memcmp(form->data, "DRUX", 4) != 0)
        return false;
    const byte* p = form->data + 4;
    const byte* end = form->data + form->size;
    while (p < end) {
        // The remaining length must cover the id and size words before they are read; it also
        // keeps end - p - 8 below from going negative.
        if (end - p < 8)
            return false;
        Uint32 id = get_u32(p);
        Uint32 size = get_u32(p + 4);
        // Rounds up to a multiple of 4, so size 5 takes 8 bytes and size 8 stays 8. Widening
        // before the addition keeps a size close to 2^32 from wrapping to a small number.
        Uint padded = ((Uint)size + 3) & ~(Uint)3;
        if ((Uint)(end - p - 8) < padded)
            return false;
        for (int i = 0; i < n; i++)
            if (ids[i] == id)
                chunks[i] = {id, size, p + 8};
        p += 8 + padded;
    }
    return true;
}

// True means only that the container is well formed. When no chunk has this id the result is still
// true, with a null data pointer and size 0 in *chunk.
bool iff_read_chunk(const IFF_File* form, Uint32 id, IFF_Chunk* chunk)
{
    return iff_walk(form, &id, 1, chunk);
}

// ---------------------------------------------------------------------------
// Tables

static int read_atoms(DruxFile* file, const IFF_Chunk* chunk)
{
    if (chunk->size < 4)
        return DRUXFILE_READ_CORRUPT_ATOM_TABLE;
    // The sign of the count selects the length encoding: 3 means three atoms with one-byte
    // lengths, -3 means three atoms with compact-term lengths. Negating in 64 bits keeps the most
    // negative count representable, and the range test then refuses it.
    Sint32 n = (Sint32)get_u32(chunk->data);
    bool compact_lengths = n < 0;
    Sint64 count = compact_lengths ? -(Sint64)n : n;
    // Every atom takes at least its length byte.
    if (count < 1 || count > 0x7FFFFFF || (Uint)count > chunk->size - 4)
        return DRUXFILE_READ_CORRUPT_ATOM_TABLE;

    // Atom indexes in the file start at 1, so the table has one slot more than the file has atoms
    // and slot 0 holds THE_NON_VALUE. With 3 atoms, count becomes 4 and the valid indexes are 1 to
    // 3.
    file->atoms.entries = (Term*)alloc_table((Uint)count + 1, sizeof(Term));
    file->atoms.count = (Sint32)count + 1;
    file->atoms.entries[0] = THE_NON_VALUE;
    const byte* p = chunk->data + 4;
    const byte* end = chunk->data + chunk->size;
    for (Sint64 i = 1; i <= count; i++) {
        Uint len;
        if (compact_lengths) {
            DruxCompactTerm t;
            if (!drux_read_compact(&p, end, &t) || t.size)
                return DRUXFILE_READ_CORRUPT_ATOM_TABLE;
            len = t.value;
        } else {
            if (p >= end)
                return DRUXFILE_READ_CORRUPT_ATOM_TABLE;
            len = *p++;
        }
        // The text must lie inside the chunk before it is handed on; comparing the length with the
        // bytes left avoids forming a pointer past the end.
        if ((Uint)(end - p) < len)
            return DRUXFILE_READ_CORRUPT_ATOM_TABLE;
        Term atom = qrts_atom_put(p, (Sint)len, QRTS_ATOM_ENC_UTF8, 1);
        if (is_non_value(atom))
            return DRUXFILE_READ_CORRUPT_ATOM_TABLE;
        file->atoms.entries[i] = atom;
        p += len;
    }
    // The first atom names the module. Slot 1 exists because a count below 1 was refused above.
    file->module = file->atoms.entries[1];
    return DRUXFILE_READ_SUCCESS;
}

// An atom index of a table entry: top bit clear, inside the atom table.
static bool atom_index(const DruxFile* file, Uint32 index, Term* atom)
{
    if (index & 0x80000000 || index >= (Uint32)file->atoms.count)
        return false;
    *atom = file->atoms.entries[index];
    return true;
}

// Each record is three big-endian words: module atom, function atom and arity. The atom table must
// have been read before, because both names are resolved here.
static int read_imports(DruxFile* file, const IFF_Chunk* chunk)
{
    const int corrupt = DRUXFILE_READ_CORRUPT_IMPORT_TABLE;
    if (chunk->size < 4)
        return corrupt;
    Uint32 count = get_u32(chunk->data);
    // The count is limited first, then the records must fit in what follows the count word: 10
    // imports need a chunk of at least 124 bytes.
    if (count > 44739241 || (Uint)count * 12 > chunk->size - 4)
        return corrupt;
    file->imports.entries = (DruxFileImport*)alloc_table(count, sizeof(DruxFileImport));
    file->imports.count = (Sint32)count;
    const byte* p = chunk->data + 4;
    for (Uint32 i = 0; i < count; i++, p += 12) {
        DruxFileImport* e = &file->imports.entries[i];
        Uint32 arity = get_u32(p + 8);
        if (!atom_index(file, get_u32(p), &e->module) || !atom_index(file, get_u32(p + 4), &e->function) ||
            arity > 0xFF)
            return corrupt;
        e->arity = (int)arity;
    }
    return DRUXFILE_READ_SUCCESS;
}

// The export and local function tables share one format.
static bool read_export_table(DruxFile* file, const IFF_Chunk* chunk, Sint32* count_out,
                              DruxFileExport** entries_out)
{
    if (chunk->size < 4)
        return false;
    Uint32 count = get_u32(chunk->data);
    // The shift limits the count to below 2^26. Records are 12 bytes here too, holding function
    // atom, arity and label.
    if (count >> 24 > 3 || (Uint)count * 12 > chunk->size - 4)
        return false;
    // The outputs are set before any record is checked, so that when a bad record ends the loop
    // the array already belongs to the DruxFile and druxfile_free releases it.
    DruxFileExport* entries = (DruxFileExport*)alloc_table(count, sizeof(DruxFileExport));
    *entries_out = entries;
    *count_out = (Sint32)count;
    const byte* p = chunk->data + 4;
    for (Uint32 i = 0; i < count; i++, p += 12) {
        Uint32 arity = get_u32(p + 4);
        Uint32 label = get_u32(p + 8);
        if (!atom_index(file, get_u32(p), &entries[i].function) || arity > 0xFF || label & 0x80000000)
            return false;
        entries[i].arity = (int)arity;
        entries[i].label = (Sint32)label;
    }
    return true;
}

// Records are six words in the order function, arity, label, index, number of free variables, old
// unique value. The last one is kept in the entry but is left out of the module checksum (see
// md5_lambdas).
static int read_lambdas(DruxFile* file, const IFF_Chunk* chunk)
{
    const int corrupt = DRUXFILE_READ_CORRUPT_LAMBDA_TABLE;
    if (chunk->size < 4)
        return corrupt;
    Uint32 count = get_u32(chunk->data);
    if (count >> 24 > 1 || (Uint)count * 24 > chunk->size - 4)
        return corrupt;
    file->lambdas.entries = (DruxFileLambda*)alloc_table(count, sizeof(DruxFileLambda));
    file->lambdas.count = (Sint32)count;
    const byte* p = chunk->data + 4;
    for (Uint32 i = 0; i < count; i++, p += 24) {
        DruxFileLambda* e = &file->lambdas.entries[i];
        Uint32 label = get_u32(p + 8), arity = get_u32(p + 4), num_free = get_u32(p + 16);
        // The arity counts the free variables; both fit the fun header's
        // one-byte fields.
        if (!atom_index(file, get_u32(p), &e->function) || label & 0x80000000 || arity > 0xFF ||
            num_free > arity)
            return corrupt;
        e->arity = (int)arity;
        e->label = (Sint32)label;
        e->index = get_u32(p + 12);
        e->num_free = (int)num_free;
        e->old_uniq = get_u32(p + 20);
    }
    return DRUXFILE_READ_SUCCESS;
}

// Deflate expands at most about 1032 times; a declared size above that is
// never reached, so the buffer is capped there and the declared size only
// bounds the output.
#define DRUXFILE_MAX_INFLATE_RATIO 1032

// The loaded literals are decoded into one block of literal memory, so that
// they lie in the literal range from the start and a module costs one block
// however many literals it has. Each literal that needs heap words has a heap
// fragment of exactly its size carved from the block.
static HeapFragment* carve_fragment(Term** cursor, Uint words)
{
    HeapFragment* hf = (HeapFragment*)*cursor;
    // The fragment needs a valid empty off-heap list from the start, since free_literal_fragment
    // walks it even when decoding stops halfway.
    hf->next = nullptr;
    hf->off_heap.first = nullptr;
    hf->off_heap.overhead = 0;
    // Both sizes start at the full room. decode_literal lowers used_size to what the decoder
    // really wrote, while the cursor has already moved by the full size.
    hf->alloc_size = words;
    hf->used_size = words;
    *cursor += HEAP_FRAGMENT_HEAD_WORDS + words;
    return hf;
}

// Decodes one term of the literal table, whose heap size the framing pass
// found; a fragment, when one is needed, comes from the block at *cursor.
static int decode_literal(const byte* ext, Uint words, Term** cursor, DruxFileLiteral* literal)
{
    QrtsHeapFactory factory;
    OffHeap no_off_heap = {};
    // A term without heap words, such as a small integer, gets no fragment; the factory then
    // starts with no room at all and heap_frags stays null.
    HeapFragment* hf = words ? carve_fragment(cursor, words) : nullptr;
    if (hf)
        qrts_factory_static_init(&factory, hf->mem, words, &hf->off_heap);
    else
        qrts_factory_static_init(&factory, nullptr, 0, &no_off_heap);
    // Stored before decoding so that a failed decode still leaves the fragment reachable for
    // cleanup.
    literal->heap_frags = hf;
    literal->value = druxfile_ext_hooks.decode(&factory, &ext, 0);
    if (is_non_value(literal->value))
        return DRUXFILE_READ_CORRUPT_LITERAL_TABLE;
    // The factory's heap top tells how many words were written. read_literal_table adds up these
    // used sizes, not the reserved ones, for heap_size.
    if (hf)
        hf->used_size = (Uint)(factory.hp - hf->mem);
    return DRUXFILE_READ_SUCCESS;
}

// Works in two passes over the same records. The first checks every length and term and sums the
// heap words, the second decodes into one block of exactly that total. Because of this the second
// pass can follow the lengths without checking them again.
static int read_literal_table(DruxFile* file, const byte* table, Uint size)
{
    const int corrupt = DRUXFILE_READ_CORRUPT_LITERAL_TABLE;
    if (size < 4)
        return corrupt;
    Uint32 count = get_u32(table);
    // Every record takes at least its length word.
    if (count >> 24 > 3 || (Uint)count > (size - 4) / 4)
        return corrupt;
    if (count == 0)
        return DRUXFILE_READ_SUCCESS;

    DruxFileLiteralTable* lits = &file->static_literals;
    lits->entries = (DruxFileLiteral*)alloc_table(count, sizeof(DruxFileLiteral));
    // Only allocated is set here; count stays 0 during the first pass. The entries' fragment
    // pointers are not yet initialised then, and druxfile_free looks only at the first count
    // entries.
    lits->allocated = (Sint32)count;
    // Framing and sizes: every record inside the table, every term sound.
    // Each term needs at most a few words per byte, so the total is bounded
    // by the table's size. Until its term is decoded, an entry's value holds
    // the term's heap words.
    const byte* p = table + 4;
    const byte* end = table + size;
    Uint block_words = 0;
    for (Uint32 i = 0; i < count; i++) {
        if (end - p < 4)
            return corrupt;
        Uint32 len = get_u32(p);
        p += 4;
        if ((Uint)(end - p) < len || len < 1 || p[0] != 131)
            return corrupt;
        Sint words = druxfile_ext_hooks.size(p, len);
        if (words < 0)
            return corrupt;
        lits->entries[i].value = (Uint)words;
        // Adds the same amount by which carve_fragment later advances the cursor. A term of 6
        // words costs HEAP_FRAGMENT_HEAD_WORDS + 6, one of 0 words costs nothing. If the two sums
        // differed, the second pass would run past the block.
        if (words)
            block_words += HEAP_FRAGMENT_HEAD_WORDS + (Uint)words;
        p += len;
    }
    if (block_words)
        lits->block = (Term*)qrts_alloc(QRTS_ALC_T_LITERAL, block_words * sizeof(Term));
    Term* cursor = lits->block;
    p = table + 4;
    for (Uint32 i = 0; i < count; i++) {
        Uint32 len = get_u32(p);
        // The word count is passed by value, so it is read out of the entry before decode_literal
        // overwrites that field with the decoded term.
        int res = decode_literal(p + 4, lits->entries[i].value, &cursor, &lits->entries[i]);
        // Counted before the result is looked at, so that cleanup also covers the literal whose
        // decoding failed and drops whatever its off-heap list holds.
        lits->count = (Sint32)i + 1;
        if (res != DRUXFILE_READ_SUCCESS)
            return res;
        if (lits->entries[i].heap_frags)
            lits->heap_size += lits->entries[i].heap_frags->used_size;
        p += 4 + len;
    }
    return DRUXFILE_READ_SUCCESS;
}

static int read_literals(DruxFile* file, const IFF_Chunk* chunk)
{
    // The first word is the uncompressed size, with 0 meaning that the table follows as it is.
    // Otherwise the rest of the chunk is one zlib stream.
    if (chunk->size < 4)
        return DRUXFILE_READ_CORRUPT_LITERAL_TABLE;
    Uint32 declared = get_u32(chunk->data);
    if (declared == 0)
        return read_literal_table(file, chunk->data + 4, chunk->size - 4);

    Uint compressed = chunk->size - 4;
    Uint room = declared;
    // For 100 compressed bytes the buffer is at most 100 * 1032 + 64 = 103264 bytes, however large
    // the declared size is.
    if (room > compressed * DRUXFILE_MAX_INFLATE_RATIO + 64)
        room = compressed * DRUXFILE_MAX_INFLATE_RATIO + 64;
    byte* table = (byte*)qrts_alloc(QRTS_ALC_T_TMP, room ? room : 1);
    // On input this is the buffer's capacity, on return the number of bytes produced. The table is
    // parsed with the produced length, so a declared size that was too large does no harm; output
    // that does not fit makes uncompress fail.
    uLongf inflated = room;
    int res = uncompress(table, &inflated, chunk->data + 4, compressed) == Z_OK
                  ? read_literal_table(file, table, inflated)
                  : DRUXFILE_READ_CORRUPT_LITERAL_TABLE;
    // The buffer is needed only during decoding and is released on success and failure alike.
    qrts_free(QRTS_ALC_T_TMP, table);
    return res;
}

// A file name of the line table as a character list literal.
static bool add_file_name(DruxFile* file, const byte* text, Uint len, Sint* index)
{
    const byte* valid_end;
    Uint chars;
    if (qrts_analyze_utf8(text, len, &valid_end, &chars, nullptr) != QRTS_UTF8_OK)
        return false;
    // A list cell takes two words, so names of up to 254 characters are built on the C stack and
    // longer ones in temporary memory. The literal store copies the list, which is why either may
    // go away afterwards.
    Term stack_heap[2 * 254];
    Term* heap = chars <= 254 ? stack_heap : (Term*)qrts_alloc(QRTS_ALC_T_LOADER_TMP, 2 * chars * sizeof(Term));
    Term* hp = heap;
    Uint built, eaten;
    Term list = qrts_make_list_from_utf8_buf(&hp, chars, text, len, &built, &eaten, NIL);
    *index = druxfile_add_literal(file, list, 1);
    if (heap != stack_heap)
        qrts_free(QRTS_ALC_T_LOADER_TMP, heap);
    return true;
}

// Builds the default file name, the module's name followed by the suffix list. The suffix is the
// tail made by druxfile_init, so that function must have run before a module with line information
// is read.
static bool add_module_file_name(DruxFile* file, Sint* index)
{
    Uint chars = qrts_atom_to_string_length(file->module);
    // Room is needed for the module name's characters only, two words each, because the suffix
    // cells already exist as a global literal.
    Term stack_heap[2 * 255];
    Term* heap = chars <= 255 ? stack_heap : (Term*)qrts_alloc(QRTS_ALC_T_LOADER_TMP, 2 * chars * sizeof(Term));
    Term* hp = heap;
    Term list = qrts_atom_to_string(&hp, file->module, QRTS_GLOBAL_LIT_QMB_FILE_SUFFIX);
    *index = druxfile_add_literal(file, list, 1);
    if (heap != stack_heap)
        qrts_free(QRTS_ALC_T_LOADER_TMP, heap);
    return true;
}

// The chunk holds a 20-byte header, then the items as compact terms, then the file names. It
// relies on file->code.size for its limits and on file->module for the default name, so both must
// have been set.
static int read_lines(DruxFile* file, const IFF_Chunk* chunk)
{
    const int corrupt = DRUXFILE_READ_CORRUPT_LINE_TABLE;
    if (chunk->size < 4)
        return corrupt;
    if (get_u32(chunk->data) != 0)
        return DRUXFILE_READ_SUCCESS;  // another version: no line information
    if (chunk->size < 20)
        return corrupt;
    Uint32 instructions = get_u32(chunk->data + 8);
    Uint32 items = get_u32(chunk->data + 12);
    Uint32 names = get_u32(chunk->data + 16);
    Uint body = chunk->size - 20;
    // Each line-recording instruction takes at least two bytes of code, each
    // item a byte and each file name its two length bytes: counts beyond that
    // are corrupt and are refused before anything is allocated for them.
    if (items >> 24 > 7 || names >> 24 > 7 || instructions > file->code.size / 2 || items > body ||
        names > body / 2)
        return corrupt;
    file->lines.flags = get_u32(chunk->data + 4);
    file->lines.instruction_count = instructions;

    file->lines.items = (DruxFileLineItem*)alloc_table((Uint)items + 1, sizeof(DruxFileLineItem));
    file->lines.item_count = (Sint32)items + 1;
    file->lines.items[0] = {0, 0};
    // Two bytes per location are enough when there is one file and every line is below 65536. A
    // single file name in the table, or one larger line found below, switches the whole table to
    // four bytes.
    file->lines.location_size = names == 0 ? 2 : 4;
    const byte* p = chunk->data + 20;
    const byte* end = chunk->data + chunk->size;
    Sint32 current_file = 0;
    for (Uint32 i = 1; i <= items;) {
        DruxCompactTerm t;
        if (!drux_read_compact(&p, end, &t) || t.size)
            return corrupt;
        if (t.tag == DRUX_TAG_i) {
            // Lines are kept in 32 bits; a larger one is refused, not cut.
            if ((Sint)t.value < 0 || (Sint)t.value > 0x7FFFFFFF)
                return corrupt;
            if (t.value >= 65536)
                file->lines.location_size = 4;
            file->lines.items[i++] = {(Sint32)t.value, current_file};
        } else if (t.tag == DRUX_TAG_a) {
            // Index 0 is the module's own name and 1 to names are those of the chunk, so an index
            // equal to names is still valid.
            if (t.value > names)
                return corrupt;
            current_file = (Sint32)t.value;
        } else {
            return corrupt;
        }
    }

    // One slot more than the chunk has names, with the module's default name in slot 0. The
    // entries are literal indexes, which are negative because the names go into the dynamic table.
    file->lines.names = (Sint*)alloc_table((Uint)names + 1, sizeof(Sint));
    file->lines.name_count = 0;
    if (!add_module_file_name(file, &file->lines.names[0]))
        return corrupt;
    file->lines.name_count = 1;
    for (Uint32 i = 1; i <= names; i++) {
        if (end - p < 2)
            return corrupt;
        // A two-byte big-endian length whose top bit must be clear, so a name is at most 32767
        // bytes. An empty name reuses the module's default literal.
        Uint len = ((Uint)p[0] << 8) | p[1];
        p += 2;
        if (len & 0x8000 || (Uint)(end - p) < len)
            return corrupt;
        if (len == 0)
            file->lines.names[i] = file->lines.names[0];
        else if (!add_file_name(file, p, len, &file->lines.names[i]))
            return corrupt;
        file->lines.name_count = (Sint32)i + 1;
        p += len;
    }
    return DRUXFILE_READ_SUCCESS;
}

// Decodes only the two-byte type word and returns how many bytes of bounds and unit follow it, or
// -1 for a word that is not allowed. The caller checks that those bytes are present, then calls
// drux_types_decode_extra, which relies on the flags set here.
int drux_types_decode_type(const byte* data, DruxFileType* entry)
{
    Uint16 word = (Uint16)((data[0] << 8) | data[1]);
    entry->type_union = word & DRUX_TYPE_ANY;
    entry->flags = word & (DRUX_TYPE_FLAG_LOWER | DRUX_TYPE_FLAG_UPPER | DRUX_TYPE_FLAG_UNIT);
    entry->min = DRUX_TYPE_MIN_DEFAULT;
    entry->max = DRUX_TYPE_MAX_DEFAULT;
    entry->unit = 1;
    if (word == 0)
        return -1;
    // A bound makes sense only for a union that includes numbers, and a unit only for one that
    // includes bitstrings; flags that fit no member of the union make the table corrupt.
    bool bounded = entry->flags & (DRUX_TYPE_FLAG_LOWER | DRUX_TYPE_FLAG_UPPER);
    if (bounded && !(entry->type_union & (8 | 32)))  // floats or integers
        return -1;
    if (entry->flags & DRUX_TYPE_FLAG_UNIT && !(entry->type_union & 2))  // bitstrings
        return -1;
    // The sum ranges from 0 to 17: a lower bound and a unit give 8 + 1 = 9, all three flags give
    // 17.
    int extra = 0;
    if (entry->flags & DRUX_TYPE_FLAG_LOWER)
        extra += 8;
    if (entry->flags & DRUX_TYPE_FLAG_UPPER)
        extra += 8;
    if (entry->flags & DRUX_TYPE_FLAG_UNIT)
        extra += 1;
    return extra;
}

// Collects the eight big-endian bytes in an unsigned value, since shifting bits into the sign of a
// signed one is best avoided; the cast at the end restores negative numbers.
static Sint64 get_s64(const byte* p)
{
    Uint64 v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return (Sint64)v;
}

// Reads the fields in the fixed order lower bound, upper bound, unit, and returns the position
// after them. It does no length check of its own: the caller must have seen at least as many bytes
// as drux_types_decode_type returned.
const byte* drux_types_decode_extra(const byte* data, DruxFileType* entry)
{
    if (entry->flags & DRUX_TYPE_FLAG_LOWER) {
        entry->min = get_s64(data);
        data += 8;
    }
    if (entry->flags & DRUX_TYPE_FLAG_UPPER) {
        entry->max = get_s64(data);
        data += 8;
    }
    // Stored as unit minus one, so byte 0 means 1, byte 7 means 8 and byte 255 means 256. The
    // addition is done in 32 bits and cannot wrap.
    if (entry->flags & DRUX_TYPE_FLAG_UNIT)
        entry->unit = (Uint32)*data++ + 1;
    return data;
}

// Gives a module without a usable type table a single entry that allows every type, so entry 0
// exists in both cases. The fallback flag tells such a table from one read from the file.
static void fallback_types(DruxFile* file)
{
    file->types.entries = (DruxFileType*)alloc_table(1, sizeof(DruxFileType));
    file->types.entries[0] = {DRUX_TYPE_ANY, 0, DRUX_TYPE_MIN_DEFAULT, DRUX_TYPE_MAX_DEFAULT, 1};
    file->types.count = 1;
    file->types.fallback = true;
}

static int read_types(DruxFile* file, const IFF_Chunk* chunk)
{
    const int corrupt = DRUXFILE_READ_CORRUPT_TYPE_TABLE;
    if (chunk->size < 4)
        return corrupt;
    // A table in another version is not an error: its contents are ignored and the module loads
    // with the fallback entry.
    if (get_u32(chunk->data) != 3) {
        fallback_types(file);
        return DRUXFILE_READ_SUCCESS;
    }
    if (chunk->size < 8)
        return corrupt;
    Uint32 count = get_u32(chunk->data + 4);
    // Every entry takes at least its two-byte type word.
    if (count < 1 || count >> 24 > 1 || (Uint)count > (chunk->size - 8) / 2)
        return corrupt;
    file->types.entries = (DruxFileType*)alloc_table(count, sizeof(DruxFileType));
    file->types.count = (Sint32)count;
    const byte* p = chunk->data + 8;
    const byte* end = chunk->data + chunk->size;
    for (Uint32 i = 0; i < count; i++) {
        if (end - p < 2)
            return corrupt;
        int extra = drux_types_decode_type(p, &file->types.entries[i]);
        p += 2;
        if (extra < 0 || end - p < extra)
            return corrupt;
        p = drux_types_decode_extra(p, &file->types.entries[i]);
    }
    // Entry 0 must be the unrestricted type, as in the fallback table. A minimum above the maximum
    // is how an entry without a range looks, so an ordered pair here means that bounds were given.
    const DruxFileType* any = &file->types.entries[0];
    if (any->type_union != DRUX_TYPE_ANY || any->min <= any->max)
        return corrupt;
    return DRUXFILE_READ_SUCCESS;
}

// A bitstring literal of whole bytes: the only literal a debug name may be.
// The index is an operand's: one of the literal table's, or (negative) one
// the reader added for a big integer operand.
static bool byte_string_literal(const DruxFile* file, Sint index)
{
    Term t = druxfile_get_literal(file, index);
    if (!is_bitstring(t))
        return false;
    if (boxed_subtag(t) == HEAP_BITS_SUBTAG)
        return heap_bits_val(t)->size % 8 == 0;
    const SubBits* sb = sub_bits_val(t);
    // Only the length counts, not where the bits begin: a view from bit 3 to bit 19 has 16 bits
    // and is accepted.
    return (sb->end - sb->start) % 8 == 0;
}

// Turns one operand into a debug term. Names are at even positions and may be integers or
// whole-byte bitstring literals; atoms, registers and NIL are accepted as values only. For a
// literal, *term receives its index rather than the term, and *literal is set to 1 to mark that.
static bool debug_term(const DruxFile* file, const DruxOpArg* arg, bool name, Term* term, byte* literal)
{
    *literal = 0;
    switch (arg->type) {
    case DRUX_TAG_i:
        *term = make_small((Sint)arg->val);
        return true;
    case DRUX_TAG_q:
        if (name && !byte_string_literal(file, (Sint)arg->val))
            return false;
        *term = arg->val;
        *literal = 1;
        return true;
    case DRUX_TAG_a:
        *term = arg->val;
        return !name;
    // Registers are encoded with a low tag that separates the two kinds: x register 2 becomes 2 *
    // 16 + 3 = 35, y register 2 becomes 2 * 16 + 7 = 39.
    case DRUX_TAG_x:
        *term = (arg->val << 4) | 3;
        return !name;
    case DRUX_TAG_y:
        *term = (arg->val << 4) | 7;
        return !name;
    case DRUX_TAG_n:
        *term = NIL;
        return !name;
    default:
        return false;
    }
}

// Each item is encoded as a call_2 instruction whose operands are the frame size, the number of
// terms that follow, and then those terms as name and value pairs. vars is the total declared by
// the chunk, for which the terms array was sized.
static int read_debug_items(DruxFile* file, DruxCodeReader* reader, DruxOpAllocator* alloc, Uint32 vars)
{
    Uint32 used = 0;
    for (Sint32 i = 0; i < file->debug.item_count; i++) {
        DruxOp* op;
        if (!druxcodereader_next(reader, &op))
            return DRUXFILE_READ_CORRUPT_DEBUG_TABLE;
        // The term count must agree with the operand count and be even: arity 6 requires a count
        // of 4, which is two pairs. Comparing the pairs with vars - used keeps the writes below
        // inside the terms array; used does not exceed vars, so the subtraction cannot wrap.
        bool ok = op->op == DRUX_GENOP_call_2 && op->arity >= 2 && op->a[1].type == DRUX_TAG_u &&
                  op->a[1].val == (Uint)op->arity - 2 && op->a[1].val % 2 == 0 &&
                  op->a[1].val / 2 <= vars - used;
        DruxFileDebugItem* item = &file->debug.items[i];
        if (ok) {
            const DruxOpArg& frame = op->a[0];
            if (frame.type == DRUX_TAG_u && frame.val <= 0x7FFFFFFF)
                item->frame_size = (Sint32)frame.val;
            else if (frame.type == DRUX_TAG_n)
                item->frame_size = -1;
            else if (frame.type == DRUX_TAG_a && frame.val == am_entry)
                item->frame_size = -2;
            else
                ok = false;
        }
        if (ok) {
            Uint32 pairs = (Uint32)(op->a[1].val / 2);
            // No line record is known for the item at this point, and -1 says so.
            item->location_index = -1;
            item->num_vars = (Sint32)pairs;
            // Items share one terms array, each pointing at its own run of it. If earlier items
            // used 3 pairs, this one starts at term 6.
            item->first = &file->debug.terms[2 * used];
            for (Uint32 k = 0; ok && k < 2 * pairs; k++) {
                Uint32 at = 2 * used + k;
                ok = debug_term(file, &op->a[2 + k], k % 2 == 0, &file->debug.terms[at], &file->debug.is_literal[at]);
            }
            used += pairs;
        }
        // The instruction is released before a failure is returned, so both outcomes give it back
        // to the allocator.
        druxopallocator_free_op(alloc, op);
        if (!ok)
            return DRUXFILE_READ_CORRUPT_DEBUG_TABLE;
    }
    // The declared total must be met exactly; fewer variables than announced would leave terms at
    // the end of the array unset.
    return used == vars ? DRUXFILE_READ_SUCCESS : DRUXFILE_READ_CORRUPT_DEBUG_TABLE;
}

static int read_debug(DruxFile* file, const IFF_Chunk* chunk)
{
    const int corrupt = DRUXFILE_READ_CORRUPT_DEBUG_TABLE;
    if (chunk->size < 4)
        return corrupt;
    if (get_u32(chunk->data) != 0)
        return DRUXFILE_READ_SUCCESS;  // another version: ignored
    if (chunk->size < 12)
        return corrupt;
    Uint32 items = get_u32(chunk->data + 4);
    Uint32 vars = get_u32(chunk->data + 8);
    Uint stream = chunk->size - 12;
    // An item is a call instruction of at least three bytes, a variable two
    // terms of at least one byte each.
    if (items & 0x80000000 || vars & 0x80000000 || items > stream / 3 || vars > stream / 2)
        return corrupt;
    file->debug.items = (DruxFileDebugItem*)alloc_table(items, sizeof(DruxFileDebugItem));
    file->debug.item_count = (Sint32)items;
    file->debug.terms = (Term*)alloc_table(2 * (Uint)vars, sizeof(Term));
    file->debug.is_literal = (byte*)alloc_table(2 * (Uint)vars, 1);
    file->debug.term_count = (Sint32)(2 * vars);

    DruxOpAllocator alloc;
    druxopallocator_init(&alloc);
    // The items are read with the ordinary code reader, run over this chunk instead of the code.
    // Literal operands are looked up in the literal tables, so those must have been read already.
    DruxCodeReader* reader = druxcodereader_new(file, &alloc, chunk->data + 12, stream);
    int res = read_debug_items(file, reader, &alloc, vars);
    // The reader was created on top of the allocator and is therefore closed before the allocator
    // is torn down, whatever the result.
    druxcodereader_close(reader);
    druxopallocator_dtor(&alloc);
    return res;
}

// ---------------------------------------------------------------------------
// The checksum

static void md5_update(EVP_MD_CTX* ctx, const IFF_Chunk* chunk)
{
    if (chunk->size)
        EVP_DigestUpdate(ctx, chunk->data, chunk->size);
}

// The lambda table is hashed without the old unique values, so that they do
// not change the module's identity.
static void md5_lambdas(EVP_MD_CTX* ctx, const IFF_Chunk* chunk)
{
    static const byte zero[4] = {0, 0, 0, 0};
    EVP_DigestUpdate(ctx, chunk->data, 4);
    // Skips the count word, which was hashed above, then takes 20 bytes of each 24-byte record and
    // four zero bytes in place of the last word. For two records the passes start at offsets 4 and
    // 28.
    for (Uint at = 4; at < chunk->size; at += 24) {
        EVP_DigestUpdate(ctx, chunk->data + at, 20);
        EVP_DigestUpdate(ctx, zero, 4);
    }
}

static int checksum(DruxFile* file, const IFF_Chunk* chunks)
{
    const IFF_Chunk* lambdas = &chunks[DRUXFILE_LAMBDA_CHUNK];
    // The records must fill the chunk exactly. read_lambdas accepts extra bytes at the end, but
    // the loop in md5_lambdas steps by whole records and would read past the chunk.
    if (lambdas->size && (lambdas->size - 4) % 24 != 0)
        return DRUXFILE_READ_CORRUPT_LAMBDA_TABLE;
    // The digest depends on this order, so neither the list nor its sequence can change without
    // changing every module's checksum. Line, type, debug, attribute and compile-information
    // chunks are not in it and can differ between modules with equal checksums.
    static const DruxFileChunk hashed[] = {DRUXFILE_ATOM_CHUNK, DRUXFILE_CODE_CHUNK,   DRUXFILE_STR_CHUNK,
                                           DRUXFILE_IMP_CHUNK,  DRUXFILE_EXP_CHUNK,    DRUXFILE_LAMBDA_CHUNK,
                                           DRUXFILE_LITERAL_CHUNK, DRUXFILE_META_CHUNK};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || !EVP_DigestInit_ex(ctx, EVP_md5(), nullptr))
        QRTS_INTERNAL_ERROR("the MD5 digest is not available");
    for (DruxFileChunk c : hashed) {
        if (c == DRUXFILE_LAMBDA_CHUNK && chunks[c].size)
            md5_lambdas(ctx, &chunks[c]);
        else
            md5_update(ctx, &chunks[c]);
    }
    unsigned int len = sizeof file->checksum;
    EVP_DigestFinal_ex(ctx, file->checksum, &len);
    EVP_MD_CTX_free(ctx);
    return DRUXFILE_READ_SUCCESS;
}

// ---------------------------------------------------------------------------
// Reading

static int read_code_header(DruxFile* file, const IFF_Chunk* chunk)
{
    const int corrupt = DRUXFILE_READ_CORRUPT_CODE_CHUNK;
    if (chunk->size == 0)
        return DRUXFILE_READ_MISSING_CODE_CHUNK;
    if (chunk->size < 4)
        return corrupt;
    Uint32 header = get_u32(chunk->data);
    // The first word gives the length of the header after it, and the four words read here need 16
    // bytes. Testing the length first also guarantees a chunk of at least 20 bytes before the
    // later words are read.
    if (header < 16 || header > chunk->size - 4 || get_u32(chunk->data + 4) != 0)
        return corrupt;
    Uint32 max_opcode = get_u32(chunk->data + 8);
    Uint32 labels = get_u32(chunk->data + 12);
    Uint32 functions = get_u32(chunk->data + 16);
    Uint stream = chunk->size - 4 - header;
    // The loader sizes its tables by these counts. Every label is defined by
    // an instruction of at least two bytes and every function head takes at
    // least eight, so larger counts are corrupt.
    if (max_opcode > 0x7FFFFFFF || (labels > 0 && (Uint)labels - 1 > stream / 2) || (Uint)functions > stream / 8)
        return corrupt;
    file->code.max_opcode = (Sint32)max_opcode;
    file->code.label_count = (Sint32)labels;
    file->code.function_count = (Sint32)functions;
    // The instructions begin after the declared header, not after the words known here: a header
    // of 16 puts them at offset 20, one of 24 at offset 28 with the extra words skipped.
    file->code.data = chunk->data + 4 + header;
    file->code.size = stream;
    return DRUXFILE_READ_SUCCESS;
}

// The order matters. The code header gives the size that read_lines checks against, atoms are
// needed by imports, exports and lambdas, and literals by the debug table. It also decides which
// error is reported for a module with several defects.
static int read_chunks(DruxFile* file, const IFF_Chunk* chunks)
{
    int res = read_code_header(file, &chunks[DRUXFILE_CODE_CHUNK]);
    if (res)
        return res;

    const IFF_Chunk* atoms = &chunks[DRUXFILE_ATOM_CHUNK];
    if (atoms->size == 0)
        return chunks[DRUXFILE_OBSOLETE_ATOM_CHUNK].size ? DRUXFILE_READ_OBSOLETE_ATOM_TABLE
                                                          : DRUXFILE_READ_MISSING_ATOM_TABLE;
    if ((res = read_atoms(file, atoms)))
        return res;

    if (chunks[DRUXFILE_IMP_CHUNK].size == 0)
        return DRUXFILE_READ_MISSING_IMPORT_TABLE;
    if ((res = read_imports(file, &chunks[DRUXFILE_IMP_CHUNK])))
        return res;

    if (chunks[DRUXFILE_EXP_CHUNK].size == 0)
        return DRUXFILE_READ_MISSING_EXPORT_TABLE;
    if (!read_export_table(file, &chunks[DRUXFILE_EXP_CHUNK], &file->exports.count, &file->exports.entries))
        return DRUXFILE_READ_CORRUPT_EXPORT_TABLE;

    // The local function table is read only when assembly dumps are on, so otherwise a corrupt one
    // goes unnoticed and file->locals stays empty.
    if (qrts_jit_asm_dump && chunks[DRUXFILE_LOC_CHUNK].size &&
        !read_export_table(file, &chunks[DRUXFILE_LOC_CHUNK], &file->locals.count, &file->locals.entries))
        return DRUXFILE_READ_CORRUPT_LOCALS_TABLE;

    if (chunks[DRUXFILE_LAMBDA_CHUNK].size && (res = read_lambdas(file, &chunks[DRUXFILE_LAMBDA_CHUNK])))
        return res;
    if (chunks[DRUXFILE_LITERAL_CHUNK].size && (res = read_literals(file, &chunks[DRUXFILE_LITERAL_CHUNK])))
        return res;
    if (chunks[DRUXFILE_LINE_CHUNK].size && !qrts_no_line_info &&
        (res = read_lines(file, &chunks[DRUXFILE_LINE_CHUNK])))
        return res;
    // res is 0 when this point is reached, so the fallback branch, which does not set it, passes
    // the test after it.
    if (chunks[DRUXFILE_TYPE_CHUNK].size)
        res = read_types(file, &chunks[DRUXFILE_TYPE_CHUNK]);
    else
        fallback_types(file);
    if (res)
        return res;
    if (chunks[DRUXFILE_DEBUG_CHUNK].size && (res = read_debug(file, &chunks[DRUXFILE_DEBUG_CHUNK])))
        return res;

    // These three are views of the caller's buffer, like file->code.data, and nothing is copied.
    // The buffer must stay in place for as long as they are used.
    file->strings = {chunks[DRUXFILE_STR_CHUNK].data, chunks[DRUXFILE_STR_CHUNK].size};
    file->attributes = {chunks[DRUXFILE_ATTR_CHUNK].data, chunks[DRUXFILE_ATTR_CHUNK].size};
    file->compile_info = {chunks[DRUXFILE_COMPILE_CHUNK].data, chunks[DRUXFILE_COMPILE_CHUNK].size};
    return checksum(file, chunks);
}

int druxfile_read(const byte* data, Uint size, DruxFile* file)
{
    static const Uint32 ids[DRUXFILE_NUM_CHUNKS] = {
#define DRUXFILE_X(NAME, a, b, c, d) MAKE_IFF_ID(a, b, c, d),
        DRUXFILE_CHUNK_LIST(DRUXFILE_X)
#undef DRUXFILE_X
    };
    IFF_Chunk chunks[DRUXFILE_NUM_CHUNKS];

    // Clearing everything first is what lets druxfile_free run after a failure at any stage:
    // tables not yet reached are null with count 0.
    memset(file, 0, sizeof *file);
    file->module = THE_NON_VALUE;
    if (!iff_init(data, size, &file->iff) || !iff_walk(&file->iff, ids, DRUXFILE_NUM_CHUNKS, chunks))
        return DRUXFILE_READ_CORRUPT_FILE_HEADER;
    int res = read_chunks(file, chunks);
    // On failure the tables are already released and the caller has only the result code to deal
    // with. On success the caller owns them and must call druxfile_free.
    if (res != DRUXFILE_READ_SUCCESS)
        druxfile_free(file);
    return res;
}

// Gives back the fragment of a literal: its off-heap objects, and its memory
// unless it is carved from the table's block.
static void free_literal_fragment(const DruxFileLiteralTable* table, HeapFragment* hf)
{
    if (table->block)
        qrts_cleanup_offheap(&hf->off_heap);
    else
        free_message_buffer(hf);
}

// Fragments go before the block because their headers lie inside it when there is one. entries has
// to outlive the loop for the same reason.
static void free_literals(DruxFileLiteralTable* table)
{
    for (Sint32 i = 0; i < table->count; i++)
        if (table->entries[i].heap_frags)
            free_literal_fragment(table, table->entries[i].heap_frags);
    if (table->entries)
        qrts_free(QRTS_ALC_T_PREPARED_CODE, table->entries);
    if (table->block)
        qrts_free(QRTS_ALC_T_LITERAL, table->block);
    *table = {};
}

// Resets each table after freeing it, so a second call finds nothing left to release. The views of
// the input buffer are left alone, as they are not owned.
void druxfile_free(DruxFile* file)
{
    void* tables[] = {file->atoms.entries,  file->imports.entries, file->exports.entries, file->locals.entries,
                      file->lambdas.entries, file->lines.names,     file->lines.items,     file->types.entries,
                      file->debug.items,    file->debug.terms,     file->debug.is_literal};
    for (void* t : tables)
        if (t)
            qrts_free(QRTS_ALC_T_PREPARED_CODE, t);
    file->atoms = {};
    file->imports = {};
    file->exports = {};
    file->locals = {};
    file->lambdas = {};
    file->lines = {};
    file->types = {};
    file->debug = {};
    free_literals(&file->static_literals);
    free_literals(&file->dynamic_literals);
}

// ---------------------------------------------------------------------------
// The literal store

Sint druxfile_add_literal(DruxFile* file, Term term, int deduplicate)
{
    DruxFileLiteralTable* table = &file->dynamic_literals;
    if (deduplicate) {
        // Searches from the newest entry backwards. Two immediate terms are equal only if their
        // words are, so the structural comparison is left to pairs in which at least one is not
        // immediate.
        for (Sint32 i = table->count - 1; i >= 0; i--) {
            Term stored = table->entries[i].value;
            if (stored == term || (!(is_immed(stored) && is_immed(term)) && eq(stored, term)))
                return ~(Sint)i;
        }
    }
    // Capacity goes 32, 64, 128 and so on. Growing may move the entries but not the heap fragments
    // they point to, so stored terms stay valid while pointers to entries do not.
    if (table->count == table->allocated) {
        table->allocated = table->allocated ? 2 * table->allocated : 32;
        table->entries = (DruxFileLiteral*)qrts_realloc(QRTS_ALC_T_PREPARED_CODE, table->entries,
                                                        (Uint)table->allocated * sizeof(DruxFileLiteral));
    }
    DruxFileLiteral* lit = &table->entries[table->count];
    lit->heap_frags = nullptr;
    lit->value = term;
    // A term of size 0 is stored as it is. Any other is copied into a fragment of its own, so the
    // caller's heap may be reused as soon as this returns.
    Uint size = size_object(term);
    if (size) {
        lit->heap_frags = new_message_buffer(size);
        Term* hp = lit->heap_frags->mem;
        lit->value = copy_struct(term, size, &hp, &lit->heap_frags->off_heap);
        table->heap_size += size;
    }
    // The complement keeps these indexes apart from the file's own: the first added literal is ~0
    // = -1, the second -2.
    return ~(Sint)table->count++;
}

// Accepts both kinds of index: 5 is entry 5 of the file's table, -1 is entry 0 of the added ones.
// An index beyond its table is an internal error, so indexes taken from input must be checked
// earlier.
Term druxfile_get_literal(const DruxFile* file, Sint index)
{
    const DruxFileLiteralTable* table = index >= 0 ? &file->static_literals : &file->dynamic_literals;
    Sint i = index >= 0 ? index : ~index;
    if (i >= table->count)
        QRTS_INTERNAL_ERROR("illegal literal index");
    return table->entries[i].value;
}

// Moves each literal that has a fragment to *hp and updates its entry's value; immediate ones need
// no work. The entries stay, so druxfile_get_literal still answers for the same indexes
// afterwards.
static void move_table(DruxFileLiteralTable* table, Term** hp, OffHeap* off_heap)
{
    for (Sint32 i = 0; i < table->count; i++) {
        DruxFileLiteral* lit = &table->entries[i];
        if (!lit->heap_frags)
            continue;
        qrts_move_multi_frags(hp, off_heap, lit->heap_frags, &lit->value, 1);
        free_literal_fragment(table, lit->heap_frags);
        // Cleared so that a later druxfile_free does not release the fragment a second time.
        lit->heap_frags = nullptr;
    }
    // Can go only after the loop, since the fragments just moved were carved from it.
    if (table->block)
        qrts_free(QRTS_ALC_T_LITERAL, table->block);
    table->block = nullptr;
}

// The target must have room for the heap_size of both tables together. The file's literals come
// first, then the added ones, each continuing where *hp was left.
void druxfile_move_literals(DruxFile* file, Term** hp, OffHeap* off_heap)
{
    move_table(&file->static_literals, hp, off_heap);
    move_table(&file->dynamic_literals, hp, off_heap);
}

// The external term decoder is reached through these two hooks, which must be set before a module
// with literals is read. size gives a term's heap words or a negative number for a bad term,
// decode builds it.
DruxFileExtHooks druxfile_ext_hooks QRTS_LOW_WRITE;

// Builds the suffix list once as a global literal that the file names of all modules share as
// their tail.
void druxfile_init(void)
{
    static const char suffix[] = ".qmb";
    // The terminating zero is not part of the list. Four characters need four cells of two words,
    // 8 words in all.
    const Uint n = sizeof suffix - 1;
    QrtsOffHeapHeader** ohp;
    Term* hp = qrts_global_literal_allocate(2 * n, &ohp);
    // The list is built from its last character back to the first, because each cell needs its
    // tail to exist; cell i still lies at hp + 2 * i, so the cells are in reading order in memory.
    Term list = NIL;
    for (Uint i = n; i-- > 0;)
        list = CONS(hp + 2 * i, make_small(suffix[i]), list);
    QRTS_GLOBAL_LIT_QMB_FILE_SUFFIX = list;
    qrts_global_literal_register(&QRTS_GLOBAL_LIT_QMB_FILE_SUFFIX);
}
