; Host, service and interface queries. Until the native network library is
; built into the runtime and attached to this module, every function fails
; with notsup.
module prim_net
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
