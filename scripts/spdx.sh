#!/usr/bin/env bash
# Puts the licence line "SPDX-License-Identifier: GPL-3.0-or-later" at the
# top of every source file under git that lacks it, in the file's own
# comment form (after a "#!" line or an XML declaration).
#   bash scripts/spdx.sh          add the missing lines
#   bash scripts/spdx.sh --check  only list the files without one; status 1 if any
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
check=0
[ "${1:-}" = --check ] && check=1
id="SPDX-License-Identifier: GPL-3.0-or-later"
# The sources are the files under git; a tree without git has nothing to list.
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "spdx: not a git work tree; nothing checked" >&2
  exit 77
fi

# The comment that carries the line in each kind of file; none: not a source file.
comment_for() {
  case "$1" in
    *.cpp | *.h | *.c | *.h.in | *.cc) echo "// $id" ;;
    *.sh | *.py | *.cmake | */CMakeLists.txt | CMakeLists.txt | *.service | *.default | *.desktop.in | .ci/run) echo "# $id" ;;
    *.xml.in) echo "<!-- $id -->" ;;
    *.1) echo ".\\\" $id" ;;
    *) ;;
  esac
}

missing=0
while IFS= read -r -d '' f; do
  [ -f "$f" ] || continue
  line=$(comment_for "$f")
  [ -n "$line" ] || continue
  head -5 "$f" | grep -q "SPDX-License-Identifier:" && continue
  missing=$((missing + 1))
  if [ "$check" = 1 ]; then
    echo "no licence line: $f"
    continue
  fi
  first=$(head -1 "$f")
  tmp=$(mktemp)
  if [[ "$first" == '#!'* || "$first" == '<?xml'* ]]; then
    { echo "$first"; echo "$line"; tail -n +2 "$f"; } >"$tmp"
  else
    { echo "$line"; cat "$f"; } >"$tmp"
  fi
  cat "$tmp" >"$f"   # keeps the file's mode
  rm -f "$tmp"
done < <(git ls-files -z --cached --others --exclude-standard)

if [ "$check" = 1 ] && [ "$missing" -gt 0 ]; then
  echo "$missing file(s) without the licence line: bash scripts/spdx.sh adds it" >&2
  exit 1
fi
[ "$check" = 1 ] || echo "spdx: $missing file(s) given the licence line"
