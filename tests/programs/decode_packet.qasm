; decode_packet: quimbo:decode_packet(Type, Bytes, Options) over a table
; of every packet type. A whole packet answers {ok, Packet, Rest}; a
; packet not all there {more, Length} (the whole length once the header
; tells it, else undefined); bad data {error, Reason}. HTTP lines become
; terms; a line that is not HTTP is {http_error, Line}, never a failure.
module decode_packet
export main/1

function main/1
    allocate 0 1
    move [{raw, raw, <<"abc">>, []},
          {raw_nothing, raw, <<>>, []},
          {one, 1, <<3, "abcde">>, []},
          {one_more, 1, <<5, "ab">>, []},
          {two, 2, <<0, 2, "hi">>, []},
          {four, 4, <<0, 0, 0, 3, "xyz", 9>>, []},
          {four_empty, 4, <<0, 0, 0, 0>>, []},
          {four_half_header, 4, <<0, 0>>, []},
          {four_too_large, 4, <<0, 0, 1, 0, "abc">>, [{packet_size, 100}]},
          {asn1, asn1, <<48, 3, 1, 2, 3, 4>>, []},
          {asn1_long_length, asn1, <<48, 129, 2, 9, 9>>, []},
          {sunrm, sunrm, <<128, 0, 0, 2, "ok">>, []},
          {cdr, cdr, <<"GIOP", 1, 0, 0, 0, 0, 0, 0, 2, "ab">>, []},
          {cdr_not_giop, cdr, <<"HTTP", 1, 0, 0, 0, 0, 0, 0, 2, "ab">>, []},
          {fcgi, fcgi, <<1, 1, 0, 1, 0, 2, 1, 0, "hi", 0, "next">>, []},
          {tpkt, tpkt, <<3, 0, 0, 7, "abc">>, []},
          {tpkt_bad_version, tpkt, <<4, 0, 0, 7, "abc">>, []},
          {line, line, <<"one\ntwo">>, []},
          {line_unfinished, line, <<"no newline">>, []},
          {line_length, line, <<"abcdefgh\n">>, [{line_length, 4}]},
          {line_delimiter, line, <<"a;b">>, [{line_delimiter, 59}]},
          {http_request, http, <<"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n">>, []},
          {http_absolute_uri, http, <<"POST http://example.com:8080/p?q HTTP/1.0\r\n">>, []},
          {http_star, http_bin, <<"OPTIONS * HTTP/1.1\r\n">>, []},
          {http_response, http, <<"HTTP/1.1 404 Not Found\r\n">>, []},
          {http_unfinished, http, <<"GET / HT">>, []},
          {http_not_http, http, <<"garbage\r\n">>, []},
          {http_bad_version, http, <<"GET / HTTP/x.y\r\n">>, []},
          {httph_known, httph, <<"Content-Length: 42\r\nRest">>, []},
          {httph_unknown, httph_bin, <<"X-Thing: yes\r\n\r\n">>, []},
          {httph_continued, httph, <<"Set-Cookie: a\r\n b\r\n\r\n">>, []},
          {httph_end, httph, <<"\r\nbody">>, []},
          ; A header line is whole only once the next byte shows that no
          ; continuation follows.
          {httph_waits_for_next, httph, <<"Host: x\r\n">>, []},
          {httph_no_colon, httph, <<"no colon here\r\nX">>, []},
          {httph_blank_before_colon, httph, <<"Host : x\r\nX">>, []},
          {http_lower_case_method, http, <<"get / HTTP/1.1\r\n">>, []},
          {http_no_version, http, <<"GET /\r\n">>, []},
          {http_line_too_long, http, <<"GET /a-long-path HTTP/1.1\r\n">>, [{packet_size, 10}]},
          {ssl_tls, ssl_tls, <<22, 3, 3, 0, 2, 1, 2, 99>>, []},
          {ssl_tls_more, ssl_tls, <<22, 3, 3, 0, 9, 1, 2>>, []}] x0
    call 1 @table/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; table(Cases): shows {Label, decode_packet(Type, Bytes, Options)} for each
; {Label, Type, Bytes, Options}.
function table/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
@loop:
    is_nonempty_list @done y0
    get_list y0 x0 y0
    get_tuple_element x0 0 y1
    get_tuple_element x0 2 x1
    get_tuple_element x0 3 x2
    get_tuple_element x0 1 x0
    call_ext 3 quimbo:decode_packet/3
    move y1 x1
    call 2 @show/2
    jump @loop
@done:
    deallocate 2
    return

function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
