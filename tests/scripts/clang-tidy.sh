#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shipped C++ (lib/, tools/, usr.sbin/) passes clang-tidy with the
# checks of the tree's .clang-tidy: the static analyzer's faults (a null
# pointer dereferenced, an undefined shift, a leak) and bug-prone patterns.
# Tests and benchmarks are left out.
#
# Usage: clang-tidy.sh SOURCE_DIR BUILD_DIR (with compile_commands.json).
# Exits 77 (skip) without clang-tidy.
set -uo pipefail
src=$(cd "${1:?usage: clang-tidy.sh SOURCE_DIR BUILD_DIR}" && pwd) || exit 1
build=$(cd "${2:?usage: clang-tidy.sh SOURCE_DIR BUILD_DIR}" && pwd) || exit 1
if ! command -v clang-tidy >/dev/null; then
	echo "SKIP: clang-tidy is not installed (scripts/deps installs it)" >&2
	exit 77
fi
[ -f "$build/compile_commands.json" ] || { echo "FAIL: no $build/compile_commands.json" >&2; exit 1; }

mapfile -t files < <(python3 - "$build/compile_commands.json" "$src" <<'PY'
import json, os, sys
db, src = sys.argv[1], sys.argv[2]
seen = set()
for e in json.load(open(db)):
    f = os.path.normpath(os.path.join(e["directory"], e["file"]))
    rel = os.path.relpath(f, src)
    if rel.split("/")[0] in ("lib", "tools", "usr.sbin") and f not in seen:
        seen.add(f)
        print(f)
PY
)
[ ${#files[@]} -gt 0 ] || { echo "FAIL: no shipped source in $build/compile_commands.json" >&2; exit 1; }
echo "$(clang-tidy --version | sed -n 's/.*LLVM version /clang-tidy /p'): ${#files[@]} files"
failed=0
for f in "${files[@]}"; do
	out=$(clang-tidy --quiet -p "$build" "$f" 2>&1) || { failed=1; printf '%s\n' "$out"; }
done
[ $failed = 0 ] || exit 1
echo PASS
