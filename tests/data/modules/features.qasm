; One of every operand form the listing format has.
module features
export main/0
export 'unicode_é'/1
attributes [{authors, ["ann", "bo"]}, {tag, {1, 2.5, -0.0}}]
compile_info [{options, [debug_info]}, {version, "1.0"}]
literals compressed
line_flags 1
chunk "Meta" <<"meta data">>
chunk "Type" <<0, 0, 0, 3, 0, 0, 0, 2, 15, 255, 48, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100>>

function main/0 loc("features.q", 10)
    allocate 1 0
    test_heap alloc(words 3 floats 1 funs 0) 1
    move {a, [1, 2 | tail], #{k => <<1, 2, 3:3>>, "s" => 1.5e300}} x0
    move lit(atom_literal) y0
    move lit(-123456789012345678901234567890) x1
    move #-576460752303423489 x2
    move #576460752303423487 x3
    move '\x{4E2D}文' x4
    move 'x0' x5
    fmove x0 fr3
    executable_line loc("other.q", 12) 1
    debug_line entry loc("other.q", 13) 1 0
    bs_match_string @fail typed(x0, 1) 24 string("abc")
    bs_match_string @fail typed(x0, 0) 16 string("bc")
    call_fun2 lambda('unicode_é'/1, 0, 99) 1 x0
    call_ext_last 1 quimbo:'+'/2 1
@fail:
    is_integer @info x0
    raise x0 x1

function 'unicode_é'/1
    line loc(70000)
    move #0 x0
    return

function long_atoms/0
    move 'ūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūūū' x0
    return
