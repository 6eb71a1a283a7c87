; Sockets. Until the native socket library is built into the runtime and
; attached to this module, every function fails with notsup.
module prim_socket
export nif_info/0
export nif_info/1
export nif_supports/0
export nif_supports/1
export nif_command/1
export nif_open/2
export nif_open/4
export nif_bind/2
export nif_connect/1
export nif_connect/3
export nif_listen/2
export nif_accept/2
export nif_send/4
export nif_sendto/5
export nif_sendmsg/5
export nif_sendv/3
export nif_sendfile/5
export nif_sendfile/4
export nif_sendfile/1
export nif_recv/4
export nif_recvfrom/4
export nif_recvmsg/5
export nif_close/1
export nif_shutdown/2
export nif_setopt/5
export nif_getopt/3
export nif_getopt/4
export nif_sockname/1
export nif_peername/1
export nif_ioctl/2
export nif_ioctl/3
export nif_ioctl/4
export nif_cancel/3
export nif_finalize_close/1

function nif_info/0
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_info/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_supports/0
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_supports/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_command/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_open/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_open/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_bind/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_connect/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_connect/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_listen/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_accept/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_send/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_sendto/5
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_sendmsg/5
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_sendv/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_sendfile/5
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_sendfile/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_sendfile/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_recv/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_recvfrom/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_recvmsg/5
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_close/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_shutdown/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_setopt/5
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_getopt/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_getopt/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_sockname/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_peername/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_ioctl/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_ioctl/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_ioctl/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_cancel/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_finalize_close/1
    move notsup x0
    call_ext_only 1 quimbo:error/1
