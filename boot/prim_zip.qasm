; Archive reading. The runtime calls no function of this module; it is
; present so that the boot modules are complete.
module prim_zip
