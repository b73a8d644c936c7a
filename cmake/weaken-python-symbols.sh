#!/bin/sh
# Link launcher: before running the link command given as arguments, turn every
# undefined reference to a CPython symbol in the object files into a weak one.
# A process that is not a Python interpreter then loads the library with those
# references resolved to null instead of failing with "undefined symbol".
for arg in "$@"; do
  case "$arg" in
    *.o)
      syms=$(nm -u "$arg" 2>/dev/null | awk '$1 == "U" && $2 ~ /^_?Py/ { print "--weaken-symbol=" $2 }')
      if [ -n "$syms" ]; then
        # shellcheck disable=SC2086
        objcopy $syms "$arg" || exit 1
      fi
      ;;
  esac
done
exec "$@"
