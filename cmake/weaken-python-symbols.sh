#!/bin/sh
# Link launcher: before running the link command given as arguments, turn every
# undefined reference to a CPython symbol in the object files into a weak one.
# A process that is not a Python interpreter then loads the library with those
# references resolved to null instead of failing with "undefined symbol".
# The link takes weakened copies (x.weak.o beside x.o): an object file changed
# after its compile looks out of date to ninja, which would compile it again
# on every build.
count=$#
while [ "$count" -gt 0 ]; do
  arg=$1
  shift
  count=$((count - 1))
  case "$arg" in
    *.o)
      syms=$(nm -u "$arg" 2>/dev/null | awk '$1 == "U" && $2 ~ /^_?Py/ { print "--weaken-symbol=" $2 }')
      if [ -n "$syms" ]; then
        # shellcheck disable=SC2086
        objcopy $syms "$arg" "${arg%.o}.weak.o" || exit 1
        arg="${arg%.o}.weak.o"
      fi
      ;;
  esac
  set -- "$@" "$arg"
done
exec "$@"
