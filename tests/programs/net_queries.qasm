; net_queries: the network questions that need no socket, answered by
; prim_net's native functions through the system's resolver and interface
; calls: the host name, the addresses of localhost, a name for an address,
; services, and the loopback interface in the interface list.
module net_queries
export main/1

function main/1
    allocate 1 1
    init_yregs (y0)
    call_ext 0 prim_net:nif_gethostname/0
    get_tuple_element x0 1 x0
    call_ext 1 quimbo:is_list/1
    move host_name_is_a_string x1
    call 2 @show/2

    ; localhost resolves to 127.0.0.1, among other entries.
    move "localhost" x0
    move undefined x1
    move undefined x2
    call_ext 3 prim_net:nif_getaddrinfo/3
    get_tuple_element x0 1 x1
    move #{family => inet, socktype => stream, protocol => 6,
           addr => #{family => inet, port => 0, addr => {127, 0, 0, 1}}} x0
    call_ext 2 lists:member/2
    move localhost_is_127_0_0_1 x1
    call 2 @show/2
    move #{family => inet, port => 22, addr => loopback} x0
    move [numerichost, numericserv] x1
    call_ext 2 prim_net:nif_getnameinfo/2
    move name_info x1
    call 2 @show/2

    move "ssh" x0
    move "tcp" x1
    call_ext 2 prim_net:nif_getservbyname/2
    move ssh_port x1
    call 2 @show/2
    move #22 x0
    move "tcp" x1
    call_ext 2 prim_net:nif_getservbyport/2
    move service_22 x1
    call 2 @show/2

    ; The loopback interface: its IPv4 address, netmask and flags.
    move #{} x0
    call_ext 1 prim_net:nif_getifaddrs/1
    get_tuple_element x0 1 x0
    call 1 @loopback/1
    move lo x1
    call 2 @show/2
    move "lo" x0
    call_ext 1 prim_net:nif_if_name2index/1
    get_tuple_element x0 1 y0
    move y0 x0
    call_ext 1 prim_net:nif_if_index2name/1
    move name_of_lo_index x1
    call 2 @show/2
    call_ext 0 prim_net:nif_if_names/0
    get_tuple_element x0 1 x1
    test_heap 3 2
    put_tuple2 x0 (y0 "lo")
    call_ext 2 lists:member/2
    move lo_in_if_names x1
    call 2 @show/2
    move #0 x0
    call_ext 1 prim_net:nif_if_index2name/1
    move index_0 x1
    call 2 @show/2
    move #0 x0
    call_ext_last 1 quimbo:halt/1 1

; loopback(IfAddrs): {Flags, Addr, Netmask} of the entry of lo with an IPv4
; address.
function loopback/1
@next:
    is_nonempty_list @absent x0
    get_list x0 x1 x0
    get_map_elements @next x1 (addr x2 name x3)
    is_eq_exact @next x3 "lo"
    get_map_elements @next x2 (family x4)
    is_eq_exact @next x4 inet
    get_map_elements @next x1 (flags x3 netmask x4)
    get_map_elements @next x4 (addr x4)
    get_map_elements @next x2 (addr x2)
    test_heap 4 5
    put_tuple2 x0 (x3 x2 x4)
    return
@absent:
    move none x0
    return

function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
