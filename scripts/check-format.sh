#!/usr/bin/env bash
# Checks C/C++ sources against .clang-format without changing them; exits non-zero when one
# would be reformatted. Arguments: the files to check (tracked C/C++ files among them); none:
# every tracked *.h, *.cpp and *.inc outside build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

format=clang-format
command -v clang-format-14 >/dev/null && format=clang-format-14

files=()
if [[ $# -gt 0 ]]; then
  for f in "$@"; do
    case "$f" in
      *.h | *.cpp | *.inc) ;;
      *) continue ;;
    esac
    f=$(realpath -m -- "$f")
    f=${f#"$root"/}
    # Only tracked files: generated and scratch files are not ours to format.
    git -C "$root" ls-files --error-unmatch -- "$f" >/dev/null 2>&1 && files+=("$f")
  done
else
  cd "$root"
  while IFS= read -r -d '' f; do
    [[ "$f" == build/* ]] || files+=("$f")
  done < <(git ls-files -z -- '*.h' '*.cpp' '*.inc')
fi

cd "$root"
[[ ${#files[@]} -eq 0 ]] && exit 0
printf '%s\0' "${files[@]}" | xargs -0 "$format" --dry-run -Werror --style=file
