#!/bin/sh
# Compiler launcher of the tandu_alone check: runs the compile command it is
# given syntax only (the dependency file is still written) and leaves the
# empty object file ninja expects, so an unchanged file is not checked again.
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only || exit
[ -z "$out" ] || : >"$out"
