#!/usr/bin/env bash
# Fails when a function outside the reading code's vector kernels holds an
# instruction that a baseline x86-64 CPU lacks (VEX or EVEX encoded, AVX
# registers, BMI, LZCNT, POPCNT, MOVBE, PCLMUL): such a function could run on
# any CPU. (TZCNT is left out: compilers emit its encoding for baseline code,
# where it runs as BSF.) A kernel's functions are those of its namespace
# (tolvane::internal::...::kernel_haswell), of simdjson's (simdjson::haswell),
# and the copies kernel_compile.sh renamed for it (NAME.tolvane_haswell).
#
#   check_kernel_code.sh OBJDUMP FILE...   (object files, archives, programs, shared libraries)
set -euo pipefail
objdump=$1
shift
status=0
for file in "$@"; do
  bad=$("$objdump" -d --no-show-raw-insn --no-addresses "$file" | awk '
    /^[0-9a-f]* *<.*>:$/ || /^<.*>:$/ {
      fn = $0; sub(/^[0-9a-f]* *</, "", fn); sub(/>:$/, "", fn)
      kernel = (fn ~ /(14kernel_haswell|14kernel_icelake|8simdjson7haswell|8simdjson7icelake|NS_7haswell|NS_7icelake|\.tolvane_haswell|\.tolvane_icelake)/)
      next
    }
    kernel || fn == "" { next }
    /^\t/ || /^ +/ {
      line = $0; sub(/^[ \t]+/, "", line)
      n = split(line, w, /[ \t]+/); op = w[1]
      if (op ~ /^(rex|rep|repz|repnz|lock|data16|notrack|bnd|cs|ds|es|ss|fs|gs)/ && n > 1) op = w[2]
      if ((op ~ /^v/ && op !~ /^verr|^verw/) || line ~ /%[yz]mm|%k[0-7]/ ||
          op ~ /^(andn|bextr|blsi|blsmsk|blsr|bzhi|pdep|pext|rorx|sarx|shlx|shrx|mulx|lzcnt|popcnt|movbe|adcx|adox)[lq]?$/ ||
          op ~ /^pclmul/) {
        if (!(fn in seen)) { seen[fn] = 1; print fn ": " line }
      }
    }')
  if [[ -n $bad ]]; then
    echo "check_kernel_code: $file: functions outside the kernels hold vector-kernel instructions:"
    echo "$bad" | head -40
    status=1
  else
    echo "check_kernel_code: $file: no vector-kernel instruction outside the kernels"
  fi
done
exit $status
