#!/usr/bin/env bash
# Checks the include layers of the core's folders (README.md, "Layout"):
# every #include "…" of a file in one of them names a file of its own folder or
# of a lower layer. The subsystems share one layer and include none of each
# other. Prints each offending include and the folder graph's edges; exits 1
# when there is an offence. Run from anywhere; reads the tree it sits in.
set -euo pipefail
cd "$(dirname "$0")/.."

# Layer of each folder, lowest first; the plug-in interface's headers are
# included by their bare names (the SDK's include directory).
declare -A layer=(
  [plugin_api]=0 [base]=1 [xml_store]=2 [core]=3
  [plugin_manager]=4 [event_bus]=4 [supervisor_link]=4 [monitor]=4
)
declare -A api
for header in plugin_api/*.h; do api[$(basename "$header")]=1; done

status=0
declare -A edges
for folder in "${!layer[@]}"; do
  for file in "$folder"/*.h "$folder"/*.c "$folder"/*.cpp; do
    [[ -e $file ]] || continue
    while IFS= read -r included; do
      if [[ $included == */* ]]; then
        target=${included%%/*}
      elif [[ -n ${api[$included]:-} ]]; then
        target=plugin_api
      else
        continue  # a file of its own folder included by its bare name
      fi
      [[ -n ${layer[$target]:-} ]] || continue  # not one of the core's folders
      [[ $target == "$folder" ]] && continue
      edges["$folder -> $target"]=1
      if (( layer[$target] >= layer[$folder] )); then
        echo "layer offence: $file includes \"$included\" (${folder} may include only lower layers)"
        status=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done
done

printf '%s\n' "${!edges[@]}" | sort
if (( status == 0 )); then echo "include layers: no offence, no cycle"; fi
exit $status
