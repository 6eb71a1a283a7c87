; Network queries that need no socket: the host name, address and name
; resolution, services, the interfaces and their addresses. on_load/0,
; which init calls at boot after prim_socket's, attaches the native library
; compiled into the runtime; its functions replace the ones below, which
; fail with notsup only until then.
;
; For example nif_getaddrinfo("localhost", undefined, undefined) answers
; {ok, [#{family => inet, socktype => stream, protocol => 6,
; addr => #{family => inet, port => 0, addr => {127,0,0,1}}}, ...]}.
module prim_net
export on_load/0
export nif_info/0
export nif_command/1
export nif_gethostname/0
export nif_getnameinfo/2
export nif_getaddrinfo/3
export nif_getifaddrs/1
export nif_get_adapters_addresses/1
export nif_get_if_entry/1
export nif_get_interface_info/1
export nif_get_ip_address_table/1
export nif_getservbyname/2
export nif_getservbyport/2
export nif_if_name2index/1
export nif_if_index2name/1
export nif_if_names/0

; on_load(): loads the native library; anything but ok is a badmatch, which
; ends the boot.
function on_load/0
    allocate 0 0
    move "prim_net" x0
    move #{} x1
    call_ext 2 quimbo:load_nif/2
    is_eq_exact @failed x0 ok
    deallocate 0
    return
@failed:
    badmatch x0

function nif_info/0
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_command/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_gethostname/0
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_getnameinfo/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_getaddrinfo/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_getifaddrs/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_get_adapters_addresses/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_get_if_entry/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_get_interface_info/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_get_ip_address_table/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_getservbyname/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_getservbyport/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_if_name2index/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_if_index2name/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_if_names/0
    move notsup x0
    call_ext_only 1 quimbo:error/1
