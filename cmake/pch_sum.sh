#!/bin/sh
# Compiler launcher of the configurations with precompiled headers: runs the
# compilation it is given (through the compiler cache) and, when that made a
# precompiled header (-o NAME.gch or NAME.clangpch), writes NAME.gch.sum (or
# NAME.clangpch.sum), the header's checksum. The cache then hashes that small
# file in place of the header (pch_external_checksum): a header of a hundred
# megabytes otherwise costs every compilation that uses it a full read, also
# when the result comes from the cache.
"$@" || exit
out=
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && out=$arg
  prev=$arg
done
case $out in
  *.gch|*.clangpch)
    # Written aside and renamed, so that no compilation reads half a sum.
    sha256sum < "$out" > "$out.sum.new" && mv -f "$out.sum.new" "$out.sum" ;;
esac
