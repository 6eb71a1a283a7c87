#!/usr/bin/env python3
"""Writes the Unicode property tables of the regular-expression engine:

  re_ucd_values.h   the value lists (categories, scripts, grapheme-break
                    properties, bidi classes, binary properties), their
                    counts and the Unicode version
  re_ucd_tables.cpp the per-code-point records behind a two-stage index,
                    the general category of each particular category, the
                    case-equivalence sets, the script-extension sets, the
                    binary-property sets, the decimal digit sets, the
                    ranges where characters have other cases, and the
                    property name table

from the Unicode Character Database as Debian's unicode-data package
installs it. The build does not run this script; its output is committed.

Usage: gen_ucd_tables.py [UCD_DIR [OUT_DIR]]
       (defaults: /usr/share/unicode and the directory of this script)
"""

import os
import re
import sys

UCD = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
OUT = sys.argv[2] if len(sys.argv) > 2 else os.path.dirname(os.path.abspath(__file__))
MAX_CP = 0x110000
BLOCK = 128          # code points per second-stage block
NOTACHAR = 0xFFFFFFFF

# Particular categories in alphabetical order (the order of the character
# type values), and the general category of each.
PCS = ["Cc", "Cf", "Cn", "Co", "Cs", "Ll", "Lm", "Lo", "Lt", "Lu", "Mc", "Me", "Mn",
       "Nd", "Nl", "No", "Pc", "Pd", "Pe", "Pf", "Pi", "Po", "Ps", "Sc", "Sk", "Sm",
       "So", "Zl", "Zp", "Zs"]
GCS = ["C", "L", "M", "N", "P", "S", "Z"]

# Grapheme-break properties; the engine's pair table is indexed by these.
GBS = ["CR", "LF", "Control", "Extend", "Prepend", "SpacingMark", "L", "V", "T",
       "LV", "LVT", "Regional_Indicator", "Other", "ZWJ", "Extended_Pictographic"]

# Bidi classes in alphabetical order of their short names.
BIDIS = ["AL", "AN", "B", "BN", "CS", "EN", "ES", "ET", "FSI", "L", "LRE", "LRI",
         "LRO", "NSM", "ON", "PDF", "PDI", "R", "RLE", "RLI", "RLO", "S", "WS"]

# Binary properties read from the property files; the Other_* contributory
# properties and the deprecated Hyphen are left out.
PROP_FILES = ["PropList.txt", "DerivedCoreProperties.txt", "emoji/emoji-data.txt"]
EXCLUDED_PROPS = {"Hyphen"}


def path(name):
    return os.path.join(UCD, name)


def data_lines(name):
    with open(path(name), encoding="utf-8") as f:
        for line in f:
            body = line.split("#", 1)[0].strip()
            if body:
                yield [field.strip() for field in body.split(";")]


def code_range(text):
    if ".." in text:
        a, b = text.split("..")
        return int(a, 16), int(b, 16)
    v = int(text, 16)
    return v, v


def unicode_version():
    with open(path("ReadMe.txt"), encoding="utf-8") as f:
        m = re.search(r"Version (\d+\.\d+\.\d+)", f.read())
    if m:
        return m.group(1)
    raise SystemExit("cannot find the Unicode version in ReadMe.txt")


def c_name(text):
    return re.sub(r"[^A-Za-z0-9]", "_", text).upper()


def loose(text):
    """A property name as the pattern parser compares it: lower case, with
    spaces, hyphens and underscores removed."""
    return re.sub(r"[ _\-]", "", text).lower()


# ---------------------------------------------------------------- reading

def read_unicode_data():
    chartype = ["Cn"] * MAX_CP
    upper = {}
    lower = {}
    mirrored = set()
    first = None
    for f in data_lines("UnicodeData.txt"):
        cp = int(f[0], 16)
        name = f[1]
        if name.endswith(", First>"):
            first = cp
            continue
        lo = first if name.endswith(", Last>") else cp
        first = None
        for c in range(lo, cp + 1):
            chartype[c] = f[2]
            if f[9] == "Y":
                mirrored.add(c)
        if f[12]:
            upper[cp] = int(f[12], 16)
        if f[13]:
            lower[cp] = int(f[13], 16)
    return chartype, upper, lower, mirrored


def read_aliases():
    """Short and long names (plus further aliases) of scripts, general
    categories, bidi classes and binary properties."""
    values = {"sc": [], "gc": [], "bc": []}
    for f in data_lines("PropertyValueAliases.txt"):
        if f[0] in values:
            values[f[0]].append(f[1:])
    props = []
    for f in data_lines("PropertyAliases.txt"):
        props.append(f)
    return values, props


def read_scripts(sc_aliases):
    long_of = {}
    for names in sc_aliases:
        long_of[names[0]] = names[1]
    script = ["Unknown"] * MAX_CP
    for f in data_lines("Scripts.txt"):
        lo, hi = code_range(f[0])
        for c in range(lo, hi + 1):
            script[c] = f[1]
    short_to_long = {names[0]: names[1] for names in sc_aliases}
    scx = {}
    for f in data_lines("ScriptExtensions.txt"):
        lo, hi = code_range(f[0])
        longs = tuple(short_to_long[s] for s in f[1].split())
        for c in range(lo, hi + 1):
            scx[c] = longs
    return script, scx


def read_missing_then_lines(name, default):
    """A property with @missing defaults (applied in file order) then the
    explicit lines."""
    values = [default] * MAX_CP
    with open(path(name), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"#\s*@missing:\s*([0-9A-F.]+)\s*;\s*(\S+)", line)
            if m:
                lo, hi = code_range(m.group(1))
                for c in range(lo, hi + 1):
                    values[c] = m.group(2)
    for f in data_lines(name):
        lo, hi = code_range(f[0])
        for c in range(lo, hi + 1):
            values[c] = f[1]
    return values


def read_binary_properties(mirrored):
    props = {"ASCII": set(range(0x80)), "Bidi_Mirrored": set(mirrored)}
    for name in PROP_FILES:
        for f in data_lines(name):
            prop = f[1]
            if prop.startswith("Other_") or prop in EXCLUDED_PROPS:
                continue
            lo, hi = code_range(f[0])
            props.setdefault(prop, set()).update(range(lo, hi + 1))
    return props


def read_case_folding():
    """Simple case folding (statuses C and S): code point -> folded."""
    fold = {}
    for f in data_lines("CaseFolding.txt"):
        if f[1] in ("C", "S"):
            fold[int(f[0], 16)] = int(f[2], 16)
    return fold


# ---------------------------------------------------------------- deriving

def case_classes(fold):
    """Case-equivalence classes: code points that fold to the same value."""
    groups = {}
    for c, t in fold.items():
        groups.setdefault(t, {t}).add(c)
    classes = {}
    for members in groups.values():
        if len(members) < 2:
            continue
        ordered = tuple(sorted(members))
        for c in ordered:
            classes[c] = ordered
    return classes


def other_case_of(c, members, upper, lower):
    """The other case of c within its class: its simple lower-case or
    upper-case mapping when that lies in the class, else the first other
    member."""
    for m in (lower.get(c), upper.get(c)):
        if m is not None and m != c and m in members:
            return m
    for m in members:
        if m != c:
            return m
    return c


def order_scripts(script, scx):
    """Scripts that appear in some script-extension set come first, so that
    the four-word extension bitmaps can name them; then the rest of the
    scripts that have characters (Unknown among them). Each group in
    alphabetical order of the long name."""
    all_long = sorted(set(script))
    in_ext = sorted({s for longs in scx.values() for s in longs})
    rest = [s for s in all_long if s not in in_ext]
    order = in_ext + rest
    assert len(in_ext) <= 128, "script-extension bitmaps hold 128 scripts"
    assert len(order) <= 192, "script-run maps hold 192 scripts"
    return order, set(in_ext)


def digit_nines(chartype):
    nines = []
    c = 0
    while c < MAX_CP:
        if chartype[c] == "Nd":
            start = c
            while c < MAX_CP and chartype[c] == "Nd":
                c += 1
            run = c - start
            assert run % 10 == 0, "decimal digits come in runs of ten"
            nines.extend(start + 9 + 10 * k for k in range(run // 10))
        else:
            c += 1
    return nines


# ---------------------------------------------------------------- writing

def c_array(ctype, name, values, per_line=12, fmt=str):
    out = [f"const {ctype} {name}[{len(values)}] = {{"]
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(fmt(v) for v in values[i:i + per_line]) + ",")
    out.append("};")
    return "\n".join(out)


def main():
    version = unicode_version()
    chartype, upper, lower, mirrored = read_unicode_data()
    aliases, prop_aliases = read_aliases()
    script, scx = read_scripts(aliases["sc"])
    gb = read_missing_then_lines("auxiliary/GraphemeBreakProperty.txt", "Other")
    bidi_long = read_missing_then_lines("extracted/DerivedBidiClass.txt", "Left_To_Right")
    bprops = read_binary_properties(mirrored)
    fold = read_case_folding()

    bidi_short_of = {names[1]: names[0] for names in aliases["bc"]}
    bidi_short_of.update({names[0]: names[0] for names in aliases["bc"]})
    assert sorted(BIDIS) == BIDIS and set(BIDIS) == {n[0] for n in aliases["bc"]}
    assert set(PCS) == {n[0] for n in aliases["gc"] if len(n[0]) == 2 and n[0] != "LC"}

    extpict = bprops["Extended_Pictographic"]
    for c in extpict:
        if gb[c] == "Other":
            gb[c] = "Extended_Pictographic"

    scripts, ext_scripts = order_scripts(script, scx)
    script_ix = {s: i for i, s in enumerate(scripts)}
    bool_names = sorted(bprops)
    assert len(bool_names) <= 64, "binary-property sets hold 64 properties"
    bool_ix = {p: i for i, p in enumerate(bool_names)}

    # Case-equivalence sets of three or more: one flat list, each set sorted
    # and ended by NOTACHAR; index 0 is an empty set. The two Turkish sets
    # follow the derived ones.
    classes = case_classes(fold)
    caseless = [NOTACHAR]
    caseset_ix = {}
    for c in sorted(classes):
        members = classes[c]
        if len(members) >= 3 and members not in caseset_ix:
            caseset_ix[members] = len(caseless)
            caseless.extend(members)
            caseless.append(NOTACHAR)
    turkish_dotted = len(caseless)
    caseless.extend([0x69, 0x130, NOTACHAR])
    turkish_dotless = len(caseless)
    caseless.extend([0x49, 0x131, NOTACHAR])
    assert len(caseless) <= 256, "case-set indexes are one byte"

    # Script-extension sets (four words each; index 0 the empty set) and
    # binary-property sets (two words each).
    scx_sets = [(0, 0, 0, 0)]
    scx_set_ix = {(0, 0, 0, 0): 0}
    bool_sets = [(0, 0)]
    bool_set_ix = {(0, 0): 0}
    char_props = [0] * MAX_CP
    for p, cps in bprops.items():
        bit = 1 << bool_ix[p]
        for c in cps:
            char_props[c] |= bit

    records = []
    record_ix = {}
    per_cp = [0] * MAX_CP
    for c in range(MAX_CP):
        members = classes.get(c)
        if members is None:
            other = 0
            cset = 0
        else:
            other = other_case_of(c, members, upper, lower) - c
            cset = caseset_ix.get(members, 0)
        words = [0, 0, 0, 0]
        for s in scx.get(c, ()):
            words[script_ix[s] // 32] |= 1 << (script_ix[s] % 32)
        words = tuple(words)
        if words not in scx_set_ix:
            scx_set_ix[words] = len(scx_sets)
            scx_sets.append(words)
        pw = (char_props[c] & 0xFFFFFFFF, char_props[c] >> 32)
        if pw not in bool_set_ix:
            bool_set_ix[pw] = len(bool_sets)
            bool_sets.append(pw)
        bidi = BIDIS.index(bidi_short_of[bidi_long[c]])
        sx = scx_set_ix[words]
        assert sx < 2048
        rec = (script_ix[script[c]], PCS.index(chartype[c]), GBS.index(gb[c]), cset,
               other, (bidi << 11) | sx, bool_set_ix[pw])
        if rec not in record_ix:
            record_ix[rec] = len(records)
            records.append(rec)
        per_cp[c] = record_ix[rec]
    assert len(bool_sets) < 65536 and len(records) < 65536

    stage1 = []
    stage2 = []
    block_ix = {}
    for b in range(MAX_CP // BLOCK):
        block = tuple(per_cp[b * BLOCK:(b + 1) * BLOCK])
        if block not in block_ix:
            block_ix[block] = len(stage2) // BLOCK
            stage2.extend(block)
        stage1.append(block_ix[block])

    # Stretches of code points in which characters with other cases lie;
    # gaps of fewer than 128 code points are bridged to keep the list short.
    cased = [c for c in range(MAX_CP) if c in classes]
    case_ranges = []
    for c in cased:
        if case_ranges and c - case_ranges[-1][1] <= 128:
            case_ranges[-1][1] = c
        else:
            case_ranges.append([c, c])

    # A code point with only default properties, which stands for values
    # beyond the last code point.
    plain = next(c for c in range(MAX_CP) if script[c] == "Unknown" and chartype[c] == "Cn"
                 and gb[c] == "Other" and char_props[c] == 0 and bidi_long[c] == "Left_To_Right")

    nines = digit_nines(chartype)
    assert nines[0] == 0x39

    # Property names: Any, the composites, L& and its aliases, general and particular
    # categories, scripts (as script extensions when the script appears in
    # some extension set), binary properties, and bidi classes prefixed by
    # "bidi". Names are compared in their loose form.
    names = {}

    def add(name, ptype, value):
        key = loose(name)
        if key in names:
            assert names[key] == (ptype, value), f"property name {key} is ambiguous"
        names[key] = (ptype, value)

    add("Any", "RXPT_ANY", "0")
    # The Perl-style composite properties.
    for n, ptype in (("Xan", "RXPT_ALNUM"), ("Xps", "RXPT_PXSPACE"), ("Xsp", "RXPT_SPACE"),
                     ("Xwd", "RXPT_WORD"), ("Xuc", "RXPT_UCNC")):
        add(n, ptype, "0")
    for n in ("L&", "LC", "Cased_Letter"):
        add(n, "RXPT_LAMP", "0")
    for entry in aliases["gc"]:
        short = entry[0]
        if short == "LC":
            continue
        spellings = [short, entry[1]] + [a for a in entry[2:] if a and a[0].isupper()]
        if short in GCS:
            for n in spellings:
                add(n, "RXPT_GC", f"RE_GC_{short.upper()}")
        else:
            for n in spellings:
                add(n, "RXPT_PC", f"RE_PC_{short.upper()}")
    for entry in aliases["sc"]:
        long_name = entry[1]
        if long_name not in script_ix:
            continue
        ptype = "RXPT_SCX" if long_name in ext_scripts else "RXPT_SC"
        for n in entry:
            add(n, ptype, f"RE_SCRIPT_{c_name(long_name)}")
    by_long = {p[1]: p for p in prop_aliases}
    for p in bool_names:
        spellings = list(by_long[p]) if p in by_long else [p]
        for n in spellings:
            add(n, "RXPT_BOOL", f"RE_BPROP_{c_name(p)}")
    for entry in aliases["bc"]:
        for n in entry[:2]:
            add("bidi" + n, "RXPT_BIDICL", f"RE_BIDI_{entry[0]}")
    name_list = sorted(names.items(), key=lambda kv: kv[0].encode())
    assert max(len(k) for k, _ in name_list) <= 48

    # ------------------------------------------------------------ header
    h = []
    h.append("// Generated by regex/gen_ucd_tables.py from the Unicode Character Database;")
    h.append("// do not edit. The value lists of the Unicode property tables (re_ucd.h).")
    h.append("#pragma once")
    h.append("")
    h.append(f'#define RE_UCD_VERSION "{version}"')
    h.append("")

    def enum(title, prefix, items, count_name):
        h.append(f"// {title}")
        h.append("enum {")
        for i, it in enumerate(items):
            h.append(f"    {prefix}{c_name(it)} = {i},")
        h.append(f"    {count_name} = {len(items)}")
        h.append("};")
        h.append("")

    enum("Particular categories (character types), alphabetical.", "RE_PC_", PCS, "RE_PC_COUNT")
    enum("General categories.", "RE_GC_", GCS, "RE_GC_COUNT")
    enum("Grapheme-break properties.", "RE_GB_", GBS, "RE_GB_COUNT")
    enum("Bidi classes, alphabetical by short name.", "RE_BIDI_", BIDIS, "RE_BIDI_COUNT")
    enum("Scripts: those that occur in script-extension sets first (below\n"
         "// RE_SCRIPT_EXT_COUNT), then the rest.", "RE_SCRIPT_", scripts, "RE_SCRIPT_COUNT")
    h.append(f"#define RE_SCRIPT_EXT_COUNT {len(ext_scripts)}")
    h.append("")
    enum("Binary properties, alphabetical.", "RE_BPROP_", bool_names, "RE_BPROP_COUNT")
    h.append("// Indexes of the two Turkish case sets in re_ucd_caseless_sets: i with")
    h.append("// U+0130, and I with U+0131.")
    h.append(f"#define RE_UCD_TURKISH_DOTTED_SET {turkish_dotted}")
    h.append(f"#define RE_UCD_TURKISH_DOTLESS_SET {turkish_dotless}")
    h.append("")
    h.append("// An unassigned code point with only default properties.")
    h.append(f"#define RE_UCD_PLAIN_UNASSIGNED 0x{plain:04X}")
    h.append("")
    h.append("// Table sizes.")
    h.append(f"#define RE_UCD_BLOCK_SHIFT {BLOCK.bit_length() - 1}")
    h.append(f"#define RE_UCD_CASELESS_SETS_SIZE {len(caseless)}")
    h.append(f"#define RE_UCD_SCRIPT_SETS_COUNT {len(scx_sets)}")
    h.append(f"#define RE_UCD_BOOLPROP_SETS_COUNT {len(bool_sets)}")
    h.append(f"#define RE_UCD_DIGIT_SETS_COUNT {len(nines)}")
    h.append(f"#define RE_UCD_CASE_RANGES_COUNT {len(case_ranges)}")
    h.append(f"#define RE_UCD_PROPERTY_NAMES_COUNT {len(name_list)}")
    h.append("")

    # ------------------------------------------------------------ tables
    t = []
    t.append("// Generated by regex/gen_ucd_tables.py from the Unicode Character Database")
    t.append(f"// {version}; do not edit. Layouts and access in re_ucd.h.")
    t.append('#include "regex/re_ucd.h"')
    t.append("")
    t.append("// One record per distinct property combination: script, character type,")
    t.append("// grapheme-break property, case set, other-case offset, bidi class << 11 |")
    t.append("// script-extension set, binary-property set.")
    t.append(f"const ReUcdRecord re_ucd_records[{len(records)}] = {{")
    for r in records:
        t.append("    {%d, %d, %d, %d, %d, %d, %d}," % r)
    t.append("};")
    t.append("")
    t.append("// Second-stage block of each 128 code points.")
    t.append(c_array("Uint16", "re_ucd_stage1", stage1, 16))
    t.append("")
    t.append("// Record index of each code point, in blocks of 128.")
    t.append(c_array("Uint16", "re_ucd_stage2", stage2, 16))
    t.append("")
    t.append("// General category of each particular category.")
    t.append(c_array("byte", "re_ucd_gentype", [
        "RE_GC_" + pc[0] for pc in PCS], 10))
    t.append("")
    t.append("// Case-equivalence sets of three or more characters, each sorted and")
    t.append("// ended by RE_NOTACHAR; index 0 is the empty set.")
    t.append(c_array("Uint32", "re_ucd_caseless_sets", caseless, 8,
                     lambda v: "RE_NOTACHAR" if v == NOTACHAR else f"0x{v:04x}"))
    t.append("")
    t.append("// Script-extension sets, four words each: bit s for script s.")
    t.append(c_array("Uint32", "re_ucd_script_sets", [w for s in scx_sets for w in s], 4,
                     lambda v: f"0x{v:08x}u"))
    t.append("")
    t.append("// Binary-property sets, two words each: bit p for property p.")
    t.append(c_array("Uint32", "re_ucd_boolprop_sets", [w for s in bool_sets for w in s], 4,
                     lambda v: f"0x{v:08x}u"))
    t.append("")
    t.append("// The '9' of every set of ten decimal digits, ascending.")
    t.append(c_array("Uint32", "re_ucd_digit_nines", nines, 8, lambda v: f"0x{v:05x}"))
    t.append("")
    t.append("// Inclusive stretches outside which no character has another case.")
    t.append(c_array("Uint32", "re_ucd_case_ranges", [v for r in case_ranges for v in r], 8,
                     lambda v: f"0x{v:05x}"))
    t.append("")
    t.append("// Property names in their loose form (lower case, no spaces, hyphens or")
    t.append("// underscores), sorted bytewise.")
    t.append(f"const ReUcdPropertyName re_ucd_property_names[{len(name_list)}] = {{")
    for k, (ptype, value) in name_list:
        t.append(f'    {{"{k}", {ptype}, {value}}},')
    t.append("};")
    t.append("")

    with open(os.path.join(OUT, "re_ucd_values.h"), "w") as f:
        f.write("\n".join(h))
    with open(os.path.join(OUT, "re_ucd_tables.cpp"), "w") as f:
        f.write("\n".join(t))
    print(f"Unicode {version}: {len(records)} records, {len(stage2) // BLOCK} blocks, "
          f"{len(scripts)} scripts ({len(ext_scripts)} in extensions), {len(bool_names)} "
          f"binary properties, {len(scx_sets)} extension sets, {len(bool_sets)} property "
          f"sets, {len(caseless)} case-set words, {len(case_ranges)} case ranges, "
          f"{len(name_list)} names", file=sys.stderr)


if __name__ == "__main__":
    main()
