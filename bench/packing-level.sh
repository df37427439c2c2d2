#!/usr/bin/env bash
# Packing time at a low compression level against the default (the
# reproducible maximum), on a release-like tree of real binaries and
# libraries copied from this machine. Figures, not a test: nothing here
# passes or fails on a number.
# Usage: bench/packing-level.sh BUILD_DIR (a build with servinst-mkimage).
# Environment: BENCH_TREE_MB (default 40), BENCH_ROUNDS (default 3; the
# median of the rounds is printed), BENCH_LEVEL (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:?usage: bench/packing-level.sh BUILD_DIR}" && pwd)
packer=$build/servinst-mkimage
tree_mb=${BENCH_TREE_MB:-40}
rounds=${BENCH_ROUNDS:-3}
level=${BENCH_LEVEL:-3}
case "$tree_mb$rounds$level" in *[!0-9]*) echo "packing-level.sh: numbers expected" >&2; exit 2 ;; esac
[ -x "$packer" ] || { echo "packing-level.sh: no packer in $build" >&2; exit 2; }

log() { printf '%s\n' "$*" >&2; }
now_us() { echo "${EPOCHREALTIME/./}"; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) printf "n/a"; else printf "%.2f", a / b }'; }
secs() { awk -v us="$1" 'BEGIN { printf "%.2f s", us / 1000000 }'; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1000000 }'; }

work=$build/bench-packing-level
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

log "Copying ${tree_mb} MB of binaries and libraries"
tree=$work/tree
mkdir -p "$tree/Bin"
limit=$((tree_mb * 1000000))
total=0
while IFS= read -r -d '' f; do
  size=$(stat -c %s "$f")
  rel=${f#/usr/}
  mkdir -p "$tree/$(dirname "$rel")"
  cp "$f" "$tree/$rel"
  chmod go-w,ug-s "$tree/$rel"
  total=$((total + size))
  [ "$total" -lt "$limit" ] || break
done < <(find /usr/lib/x86_64-linux-gnu /usr/bin /usr/libexec /usr/lib/gcc -type f -print0 2>/dev/null)
printf '#!/bin/sh\nexit 0\n' >"$tree/Bin/setup"
chmod 755 "$tree/Bin/setup"
tree_bytes=$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
export SOURCE_DATE_EPOCH=1700000000

# Rounds alternate which level goes first; each packs into its own image.
for ((r = 0; r < rounds; r++)); do
  for k in 0 1; do
    if [ $(((r + k) % 2)) = 0 ]; then name=default; else name=low; fi
    for tag in zst bz2; do
      if [ "$name" = default ]; then
        args=()
      elif [ "$tag" = zst ]; then
        args=(--level "$level")
      else
        args=(--level 1)
      fi
      log "Packing $tag ${args[*]:-(default level)}, round $((r + 1)) of $rounds"
      t0=$(now_us)
      "$packer" --output "$work/$tag-$name.img" --tag "$tag" --tree "$tree" "${args[@]}" >/dev/null
      t1=$(now_us)
      echo $((t1 - t0)) >>"$work/times-$tag-$name"
    done
  done
done
for tag in zst bz2; do
  for name in default low; do
    eval "t_${tag}_$name=$(median <"$work/times-$tag-$name")"
    eval "s_${tag}_$name=$(stat -c %s "$work/$tag-$name.img")"
  done
done

echo
echo "Machine: $(nproc) CPUs, $(uname -m); $(dpkg-query -W -f='${Package} ${Version}, ' bzip2 zstd tar 2>/dev/null | sed 's/, $//')"
echo "Tree: $(mb "$tree_bytes") (binaries and libraries of /usr)"
echo
printf '  %-22s %12s %12s\n' "" "packing" "image"
printf '  %-22s %12s %12s\n' "zst (default, 19)" "$(secs "$t_zst_default")" "$(mb "$s_zst_default")"
printf '  %-22s %12s %12s\n' "zst --level $level" "$(secs "$t_zst_low")" "$(mb "$s_zst_low")"
printf '  %-22s %12s %12s\n' "bz2 (default, 9)" "$(secs "$t_bz2_default")" "$(mb "$s_bz2_default")"
printf '  %-22s %12s %12s\n' "bz2 --level 1" "$(secs "$t_bz2_low")" "$(mb "$s_bz2_low")"
echo
echo "  zst default / zst --level $level, packing time:   $(ratio "$t_zst_default" "$t_zst_low")   goal >= 5"
echo "  bz2 default / bz2 --level 1, packing time:   $(ratio "$t_bz2_default" "$t_bz2_low")"
echo "  (medians of $rounds round(s))"
echo
echo "Reproduce: BENCH_TREE_MB=$tree_mb BENCH_ROUNDS=$rounds BENCH_LEVEL=$level bench/packing-level.sh BUILD_DIR"
