#!/bin/bash
# The directory walk and one directory listing against find(1), with hyperfine.
#
#   bench/walk_bench.sh [BUILD_DIR [TREE]]
#
# TREE: a large real tree (default /tmp/linux-6.1, the kernel sources, else
# /usr/include). The walk is a recursive vFindFile with a counting callback;
# find lists the regular files of the same tree. The listing reads one
# directory of 100,000 files (made once in /tmp/tarvex-bench-100k).
set -euo pipefail

build=${1:-build}
tree=${2:-/tmp/linux-6.1}
[ -d "$tree" ] || tree=/usr/include
driver="$build/bench/walk_bench"
[ -x "$driver" ] || { echo "build $driver first (cmake --build $build --target walk_bench)"; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed"; exit 1; }

big=/tmp/tarvex-bench-100k
if [ "$(find "$big" -maxdepth 1 -type f 2>/dev/null | wc -l)" != 100000 ]; then
    rm -rf "$big" && mkdir -p "$big"
    (cd "$big" && seq -f "file%06g.txt" 1 100000 | xargs touch)
fi

echo "walk of $tree: $("$driver" walk "$tree") files by vFindFile," \
    "$(find "$tree" -type f | wc -l) by find -type f"
hyperfine -w 3 -r 20 "$driver walk $tree" "find $tree -type f | wc -l"
hyperfine -N -w 3 -r 20 "$driver list $big" "find $big -maxdepth 1 -type f"
