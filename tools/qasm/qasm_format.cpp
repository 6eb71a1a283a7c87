// Compact terms, big-endian fields and the container.
#include "tools/qasm/qasm_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "tools/qasm/qasm.h"

namespace qasm {

// Encodes and decodes the binary pieces of a module: big-endian 32-bit fields, tagged compact
// terms and the padded chunk container. A compact term takes one byte, two bytes, or a length
// followed by big-endian bytes, depending on its value, and compact_get reads back whichever form
// it meets. chunk::build and chunk::walk are the matching pair for the container and use the same
// 32-bit field helpers.
void put_u32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back((uint8_t)(v >> s));
}

uint32_t get_u32(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// The length form: 2..8 bytes in the first byte, more through a nested u term.
static void put_bytes(std::vector<uint8_t>& out, int tag, const std::vector<uint8_t>& big_endian)
{
    // n must be at least 2, because n - 2 goes into the top three bits. compact_put gets here only
    // from 2048 up, and compact_put_int pads. Eight bytes store 6 there, which leaves 7 to mark
    // the nested length.
    size_t n = big_endian.size();
    if (n <= 8) {
        out.push_back((uint8_t)(((n - 2) << 5) | 0x18 | tag));
    } else {
        out.push_back((uint8_t)(0xF8 | tag));
        compact_put(out, CT_U, n - 9);
    }
    out.insert(out.end(), big_endian.begin(), big_endian.end());
}

void compact_put(std::vector<uint8_t>& out, int tag, uint64_t value)
{
    if (value < 16) {
        out.push_back((uint8_t)((value << 4) | tag));
    } else if (value < 2048) {
        // Bits 8 to 10 of the value move to bits 5 to 7 of the first byte: 1000 is 0x3E8, so with
        // tag 3 it becomes 6B E8.
        out.push_back((uint8_t)(((value >> 3) & 0xE0) | 0x08 | tag));
        out.push_back((uint8_t)value);
    } else {
        std::vector<uint8_t> bytes;
        for (uint64_t v = value; v; v >>= 8)
            bytes.insert(bytes.begin(), (uint8_t)v);
        put_bytes(out, tag, bytes);
    }
}

void compact_put_int(std::vector<uint8_t>& out, const BigInt& v)
{
    int64_t small;
    if (v.to_int64(small) && small >= 0 && small < 2048) {
        compact_put(out, CT_I, (uint64_t)small);
        return;
    }
    // Minimal two's complement, big-endian, at least two bytes.
    std::vector<uint8_t> le = v.mag;
    // Inverts the magnitude and adds one, from the low byte up. -129 turns from 0x81 into 0x7F,
    // which would read as positive, so a 0xFF is added and the bytes are FF 7F.
    if (v.negative) {
        unsigned carry = 1;
        for (uint8_t& b : le) {
            unsigned x = (uint8_t)~b + carry;
            b = (uint8_t)x;
            carry = x >> 8;
        }
        while (le.size() > 1 && le.back() == 0xFF && (le[le.size() - 2] & 0x80))
            le.pop_back();
        if (le.empty() || !(le.back() & 0x80))
            le.push_back(0xFF);
    } else if (le.back() & 0x80) {
        le.push_back(0);
    }
    while (le.size() < 2)
        le.push_back(v.negative ? 0xFF : 0);
    put_bytes(out, CT_I, std::vector<uint8_t>(le.rbegin(), le.rend()));
}

bool compact_get(const uint8_t*& p, const uint8_t* end, CompactValue& v)
{
    if (p >= end)
        return false;
    // p advances as bytes are read, so after a false return it may stand inside the term.
    uint8_t b = *p++;
    v.tag = b & 7;
    v.wide = false;
    v.integer = BigInt();
    if (!(b & 0x08)) {
        v.value = b >> 4;
    } else if (!(b & 0x10)) {
        if (p >= end)
            return false;
        v.value = ((uint64_t)(b >> 5) << 8) | *p++;
    } else {
        uint64_t n;
        if (b < 0xE0) {
            n = (b >> 5) + 2;
        } else {
            CompactValue len;
            if (!compact_get(p, end, len) || len.tag != CT_U || len.wide || len.value > 0x7FFFFFF5)
                return false;
            n = len.value + 9;
        }
        if ((uint64_t)(end - p) < n)
            return false;
        if (v.tag == CT_I) {
            // Two's complement, big-endian.
            bool negative = p[0] & 0x80;
            std::vector<uint8_t> le(p, p + n);
            std::reverse(le.begin(), le.end());
            if (negative) {
                unsigned carry = 1;
                for (uint8_t& x : le) {
                    unsigned s = (uint8_t)~x + carry;
                    x = (uint8_t)s;
                    carry = s >> 8;
                }
            }
            while (!le.empty() && le.back() == 0)
                le.pop_back();
            v.integer.negative = negative && !le.empty();
            v.integer.mag = le;
            int64_t small;
            // A negative integer that fits is kept in value as its 64-bit two's complement
            // pattern.
            v.wide = !(n <= 8 && v.integer.to_int64(small));
            v.value = v.wide ? 0 : (uint64_t)small;
        } else {
            uint64_t value = 0;
            for (uint64_t i = 0; i < n && i < 8; i++)
                value = (value << 8) | p[i];
            // Above 2^63 - 1 a value counts as wide, the same ceiling the listing parser sets for
            // unsigned numbers.
            v.wide = n > 8 || (value >> 63);
            v.value = v.wide ? 0 : value;
        }
        p += n;
        return true;
    }
    if (v.tag == CT_I)
        v.integer = BigInt::from_int64((int64_t)v.value);
    return true;
}

uint32_t lambda_default_uniq(const std::string& fun, uint64_t arity)
{
    // The key for foo with arity 2 is "foo/2"; the mask keeps the low 27 bits of its checksum.
    std::string key = fun + "/" + std::to_string(arity);
    return (uint32_t)crc32(0, (const Bytef*)key.data(), (uInt)key.size()) & 0x7FFFFFF;
}

namespace chunk {

bool walk(const uint8_t* data, size_t size, std::vector<Chunk>& chunks)
{
    chunks.clear();
    if (size < 12 || memcmp(data, "FOR1", 4) != 0 || memcmp(data + 8, "DRUX", 4) != 0)
        return false;
    // The size counts from byte 8 and so includes the DRUX mark, hence the minimum of 4. Bytes
    // after the form are ignored.
    uint64_t form = get_u32(data + 4);
    if (form > size - 8 || form < 4)
        return false;
    const uint8_t* p = data + 12;
    const uint8_t* end = data + 8 + form;
    while (p < end) {
        if (end - p < 8)
            return false;
        uint32_t n = get_u32(p + 4);
        // Computed in 64 bits so that a length near 2^32 cannot wrap. A length of 5 takes up 8
        // bytes, but the chunk records 5. Its data pointer leads into the caller's buffer, which
        // must outlive the list.
        uint64_t padded = ((uint64_t)n + 3) & ~(uint64_t)3;
        if ((uint64_t)(end - p - 8) < padded)
            return false;
        chunks.push_back({std::string((const char*)p, 4), p + 8, n});
        p += 8 + padded;
    }
    return true;
}

std::vector<uint8_t> build(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& chunks)
{
    std::vector<uint8_t> body{'D', 'R', 'U', 'X'};
    for (const auto& [id, data] : chunks) {
        body.insert(body.end(), id.begin(), id.end());
        // The length is stored without padding. Identifiers must be four bytes long, since walk
        // reads exactly four.
        put_u32(body, (uint32_t)data.size());
        body.insert(body.end(), data.begin(), data.end());
        while (body.size() % 4)
            body.push_back(0);
    }
    std::vector<uint8_t> out{'F', 'O', 'R', '1'};
    put_u32(out, (uint32_t)body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace chunk
}  // namespace qasm
