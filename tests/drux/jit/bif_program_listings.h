// A program that drives the binary, unicode, checksum and I/O-list BIFs
// over a megabyte, so that each continues through its traps between
// scheduling rounds, and compares what they give.
#pragma once

// big/1: Big = binary:copy(<<"ab">>, N); L = the list of its
// characters, and back to a binary; crc32 and adler32 of L (a byte list fed
// in portions) and of Big; the number of matches of "ba" in Big;
// iolist_to_binary([L, Big]) against two copies of Big, and the
// iolist_size of [L, Big]. {Matches, Size, Crc, Adler}, or the atom of the
// first disagreement.
inline const char* const BIF_PROGRAM = R"(
module bifs2
export big/1

function big/1
    allocate 6 1
    init_yregs (y0 y1 y2 y3 y4 y5)
    move x0 x1
    move <<"ab">> x0
    call_ext 2 binary:copy/2
    move x0 y0
    move utf8 x1
    call_ext 2 unicode:characters_to_list/2
    move x0 y1
    move utf8 x1
    call_ext 2 unicode:characters_to_binary/2
    is_eq_exact @unicode x0 y0
    move y1 x0
    call_ext 1 quimbo:crc32/1
    move x0 y2
    move y0 x0
    call_ext 1 quimbo:crc32/1
    is_eq_exact @crc x0 y2
    move y1 x0
    call_ext 1 quimbo:adler32/1
    move x0 y3
    move y0 x0
    call_ext 1 quimbo:adler32/1
    is_eq_exact @adler x0 y3
    move y0 x0
    move <<"ba">> x1
    call_ext 2 binary:matches/2
    gc_bif1 @none 1 quimbo:length/1 x0 x0
    move x0 y4
    test_heap 4 0
    put_list y0 [] x0
    put_list y1 x0 x0
    move x0 y5
    call_ext 1 quimbo:iolist_to_binary/1
    move x0 y1
    move y0 x0
    move #2 x1
    call_ext 2 binary:copy/2
    is_eq_exact @iolist x0 y1
    move y5 x0
    call_ext 1 quimbo:iolist_size/1
    test_heap 5 1
    put_tuple2 x0 (y4 x0 y2 y3)
    deallocate 6
    return
@unicode:
    move unicode x0
    deallocate 6
    return
@crc:
    move crc x0
    deallocate 6
    return
@adler:
    move adler x0
    deallocate 6
    return
@iolist:
    move iolist x0
    deallocate 6
    return
)";
