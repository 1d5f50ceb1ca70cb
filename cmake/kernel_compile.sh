#!/usr/bin/env bash
# The compiler launcher of the units built once per kernel (kernels.cmake):
# runs the compile, then, for a unit of a vector kernel, gives the functions
# its object holds outside the kernel's namespace names of that kernel's own.
#
#   kernel_compile.sh OBJCOPY READELF COMPILER ARGS...
#
# Every inline function and template instantiation a compiler emits (of
# std::vector, std::string, fmt, tl::expected, simdjson's own inlines, the
# reader's templates) is a weak symbol that the linker merges with the copy
# of the same name from any other object, keeping either one. Compiled for
# AVX2, such a copy could become the one that every caller runs, on a CPU
# without AVX2. Renamed NAME.tolvane_KERNEL, each copy stays with the
# kernel's own units, which run only once the CPU was found to have the
# kernel. So do the vtables that point at such copies (an object made there
# runs them later, on the same CPU). Shared data keeps its name (static
# locals, guard variables, type information), and none of it may point at a
# renamed function: the build fails then, as it does for a global function
# outside the kernel's namespace. check_kernel_code.sh proves the outcome on
# the built library and programs.
set -euo pipefail
objcopy=$1 readelf=$2
shift 2
"$@"

kernel='' out=''
prev=''
for arg in "$@"; do
  case $arg in
    -DTOLVANE_JSON_KERNEL=*) kernel=${arg#-DTOLVANE_JSON_KERNEL=} ;;
  esac
  [[ $prev == -o ]] && out=$arg
  prev=$arg
done
[[ -z $kernel || $kernel == fallback || -z $out ]] && exit 0

own="kernel_$kernel"
own_mangled="${#own}$own"  # the namespace as it appears in a mangled name
suffix=".tolvane_$kernel"

renames=()
shared=()  # weak data that keeps its name
declare -A seen=()
while read -r _ _ _ type bind _ ndx name; do
  [[ $ndx == UND || $ndx == ABS || -z ${name:-} ]] && continue
  [[ $name == *"$own_mangled"* ]] && continue
  case $type in
    FUNC)
      if [[ $bind == GLOBAL ]]; then
        echo "kernel_compile: $out defines $name outside namespace $own" >&2
        rm -f "$out"
        exit 1
      fi
      ;;
    OBJECT | TLS)
      [[ $bind == LOCAL ]] && continue
      # Vtables, VTTs and construction vtables point at functions.
      if [[ $name != _ZTV* && $name != _ZTT* && $name != _ZTC* ]]; then
        shared+=("$name")
        continue
      fi
      ;;
    NOTYPE)
      # The signature of a group of constructors or destructors (C5, D5; C5I
      # of a constructor template and CI5 of an inheriting constructor, both
      # emitted out of line when unoptimised), which would merge that group
      # with the shared one of the same name.
      [[ $name == _Z*[CD]5[EI]* || $name == _Z*CI5* ]] || continue
      ;;
    *) continue ;;
  esac
  [[ -n ${seen[$name]:-} ]] && continue
  seen[$name]=1
  renames+=(--redefine-sym "$name=$name$suffix")
done < <("$readelf" -sW "$out" | awk '$1 ~ /^[0-9]+:$/ && NF >= 8')

if ((${#renames[@]})); then
  "$objcopy" "${renames[@]}" "$out" "$out.tmp"
  mv "$out.tmp" "$out"
fi

# A group that keeps a shared name must be data: a group of code of that name
# elsewhere could be dropped for it.
declare -A keep=()
for name in "${shared[@]}"; do keep[$name]=1; done
while read -r signature; do
  [[ $signature == *"$suffix" || $signature == *"$own_mangled"* || -n ${keep[$signature]:-} ]] && continue
  echo "kernel_compile: $out keeps the shared group $signature" >&2
  rm -f "$out"
  exit 1
done < <("$readelf" -gW "$out" | sed -n "s/^COMDAT group section .*\[\(.*\)\] contains.*/\1/p")

# Shared data that points at a renamed function would hand the kernel's code
# to every caller. Each weak datum has a section of its own, named after it.
names=$(mktemp)
trap 'rm -f "$names"' EXIT
printf '%s\n' "${shared[@]}" >"$names"
bad=$("$readelf" -rW "$out" | awk -v s="$suffix" '
  FNR == NR { if ($0 != "") names[$0] = 1; next }
  /^Relocation section/ {
    sec = $3; gsub(/\047/, "", sec); n = split(sec, part, ".")
    watched = (part[n] in names)
    next
  }
  watched && index($5, s) > 0 { print sec ": " $5 }' "$names" - | sort -u)
if [[ -n $bad ]]; then
  echo "kernel_compile: shared data in $out points at kernel code:" >&2
  echo "$bad" >&2
  rm -f "$out"
  exit 1
fi
