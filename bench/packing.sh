#!/usr/bin/env bash
# Benchmarks of packing and of the zst format (figures, not a test; nothing
# here passes or fails on a number), on a release-like tree of real binaries
# and libraries copied from this machine:
#   1. the zst image against the bz2 image: size and extraction wall time;
#   2. the same tree packed by makeself with the same compressors, run the
#      same way (SHA-256 checked on both sides);
#   3. packing time against plain `tar | compressor` with the same settings.
# Usage: bench/packing.sh BUILD_DIR (a build with servinst-mkimage).
# Environment: BENCH_TREE_MB (default 300), BENCH_PACK_REPS (extraction runs
# of each image, default 3), BENCH_PACK_ROUNDS (packing rounds, default 1),
# BENCH_MAKESELF (0 skips makeself, default 1), BENCH_EXTRACT (0 skips the
# extraction timing, default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:?usage: bench/packing.sh BUILD_DIR}" && pwd)
packer=$build/servinst-mkimage
tree_mb=${BENCH_TREE_MB:-300}
reps=${BENCH_PACK_REPS:-3}
rounds=${BENCH_PACK_ROUNDS:-1}
with_makeself=${BENCH_MAKESELF:-1}
with_extract=${BENCH_EXTRACT:-1}
case "$tree_mb$reps$rounds$with_makeself" in *[!0-9]*) echo "packing.sh: numbers expected" >&2; exit 2 ;; esac
[ -x "$packer" ] || { echo "packing.sh: no packer in $build" >&2; exit 2; }
extra=time
[ "$with_makeself" = 0 ] || extra="$extra makeself"
# shellcheck disable=SC2086
./scripts/install-deps.sh $extra

log() { printf '%s\n' "$*" >&2; }
now_us() { echo "${EPOCHREALTIME/./}"; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) printf "n/a"; else printf "%.3f", a / b }'; }
secs() { awk -v us="$1" 'BEGIN { printf "%.2f s", us / 1000000 }'; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1000000 }'; }
size_of() { stat -c %s "$1"; }

work=$build/bench-packing
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

# --- A release-like tree: the machine's own programs and libraries, as they
# are (no symlinks), until it holds tree_mb megabytes.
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
  total=$((total + size))
  [ "$total" -lt "$limit" ] || break
done < <(find /usr/lib/x86_64-linux-gnu /usr/bin /usr/libexec /usr/lib/gcc /usr/sbin -type f -print0 2>/dev/null)
# The image removes its tree when the installer ends: with BENCH_KEEP set,
# the installer keeps a hard-linked copy.
printf '#!/bin/sh\n[ -n "$BENCH_KEEP" ] || exit 0\ndate +%%s%%6N >"$BENCH_KEEP.t"\ncp -al . "$BENCH_KEEP"\n' >"$tree/Bin/setup"
chmod 755 "$tree/Bin/setup"
tree_bytes=$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
tree_files=$(find "$tree" -type f | wc -l)
export SOURCE_DATE_EPOCH=1700000000

# --- Packing: the packer against tar piped into the same compressor, in
# rounds that alternate which goes first; wall and CPU time (user + system of
# the whole process tree, less disturbed by other load on the machine).
tar_opts=(--sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime=@$SOURCE_DATE_EPOCH --clamp-mtime)
timed() { local t0 t1; t0=$(now_us); "$@" >/dev/null; t1=$(now_us); echo $((t1 - t0)); }
# Runs a command under GNU time; appends "wall_us cpu_us" to the file $1.
timed_cpu() {
  local out=$1 t0 t1
  shift
  t0=$(now_us)
  /usr/bin/time -o "$work/cpu" -f "%U %S" "$@" >/dev/null
  t1=$(now_us)
  echo "$((t1 - t0)) $(awk '{ printf "%d", ($1 + $2) * 1e6 }' "$work/cpu")" >>"$out"
}
declare -A pack plain pack_cpu plain_cpu paired
for tag in bz2 zst; do
  case $tag in
    bz2) comp=(bzip2 -9c) ;;
    zst) comp=(zstd -19 -T0 -q -c) ;;
  esac
  rm -f "$work/pack-$tag" "$work/plain-$tag"
  for ((r = 0; r < rounds; r++)); do
    for k in 0 1; do
      log "Packing with $tag (${comp[*]}), round $((r + 1)) of $rounds"
      if [ $(((r + k) % 2)) = 0 ]; then
        # shellcheck disable=SC2016
        timed_cpu "$work/plain-$tag" bash -c 'tar -C "$1" "${@:3}" -cf - . | '"${comp[*]}"' >"$2"' \
          bash "$tree" "$work/plain.$tag" "${tar_opts[@]}"
      else
        timed_cpu "$work/pack-$tag" "$packer" --output "$work/image-$tag" --tag "$tag" --tree "$tree"
      fi
    done
  done
  plain[$tag]=$(cut -d' ' -f1 "$work/plain-$tag" | median)
  pack[$tag]=$(cut -d' ' -f1 "$work/pack-$tag" | median)
  plain_cpu[$tag]=$(cut -d' ' -f2 "$work/plain-$tag" | median)
  pack_cpu[$tag]=$(cut -d' ' -f2 "$work/pack-$tag" | median)
  paired[$tag]=$(paste -d' ' "$work/pack-$tag" "$work/plain-$tag" | awk '{ print $1 / $3 }' | median)
done

# --- makeself with the same compressors and a SHA-256 check, run the same way.
if [ "$with_makeself" != 0 ]; then
  for tag in bz2 zst; do
    case $tag in
      bz2) ms=(--bzip2 --complevel 9) ;;
      zst) ms=(--zstd --complevel 19 --threads 0) ;;
    esac
    log "Packing with makeself ($tag)"
    mspack=$(timed makeself --quiet --nox11 --nomd5 --nocrc --sha256 --tar-extra "${tar_opts[*]}" \
      "${ms[@]}" "$tree" "$work/makeself-$tag" "bench" ./Bin/setup 2>/dev/null)
    eval "makeself_pack_$tag=$mspack"
  done
fi

# --- Extraction: each image in a fresh folder, interleaved, after a warm-up.
run() {
  local what=$1 t0 t1 status=0
  rm -rf "$work/run" "$work/kept" "$work/kept.t"
  mkdir "$work/run"
  sync
  cd "$work/run"
  t0=$(now_us)
  case $what in
    image-*) BENCH_KEEP=$work/kept "$work/$what" -s >/dev/null 2>&1 || status=$? ;;
    makeself-*) "$work/$what" --quiet --nox11 --noprogress --target "$work/run/cvsetup" >/dev/null 2>&1 || status=$? ;;
  esac
  t1=$(now_us)
  cd - >/dev/null
  local files unpacked=$work/run/cvsetup
  if [ -e "$work/kept.t" ]; then
    t1=$(cat "$work/kept.t")
    unpacked=$work/kept
  fi
  files=$(find "$unpacked" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$files" -ne "$tree_files" ]; then
    log "packing.sh: $what exited with $status and unpacked $files of $tree_files files"
    exit 1
  fi
  echo $((t1 - t0)) >>"$work/times-$what"
}
variants=(image-bz2 image-zst)
[ "$with_makeself" = 0 ] || variants+=(makeself-bz2 makeself-zst)
if [ "$with_extract" != 0 ]; then
  log "Timing the extraction: $reps runs of each"
  for v in "${variants[@]}"; do run "$v" && rm -f "$work/times-$v"; done
  for ((r = 0; r < reps; r++)); do
    for ((k = 0; k < ${#variants[@]}; k++)); do run "${variants[(r + k) % ${#variants[@]}]}"; done
  done
  rm -rf "$work/run"
fi
for v in "${variants[@]}"; do
  if [ -s "$work/times-$v" ]; then t=$(median <"$work/times-$v"); else t=0; fi
  eval "t_${v/-/_}=$t"
done

echo
echo "Machine: $(nproc) CPUs, $(uname -m); $(dpkg-query -W -f='${Package} ${Version}, ' bzip2 zstd tar makeself 2>/dev/null | sed 's/, $//')"
echo "Tree: $(mb "$tree_bytes") in $tree_files files (binaries and libraries of /usr)"
echo
printf '  %-34s %12s %12s %10s\n' "" "size" "packing" "unpacking"
printf '  %-34s %12s %12s %10s\n' "plain tar | bzip2 -9" "$(mb "$(size_of "$work/plain.bz2")")" "$(secs "${plain[bz2]}")" ""
printf '  %-34s %12s %12s %10s\n' "plain tar | zstd -19 -T0" "$(mb "$(size_of "$work/plain.zst")")" "$(secs "${plain[zst]}")" ""
printf '  %-34s %12s %12s %10s\n' "image bz2 (static bunzip helper)" "$(mb "$(size_of "$work/image-bz2")")" "$(secs "${pack[bz2]}")" "$(secs "$t_image_bz2")"
printf '  %-34s %12s %12s %10s\n' "image zst (static unzstd helper)" "$(mb "$(size_of "$work/image-zst")")" "$(secs "${pack[zst]}")" "$(secs "$t_image_zst")"
if [ "$with_makeself" != 0 ]; then
  printf '  %-34s %12s %12s %10s\n' "makeself --bzip2 --sha256" "$(mb "$(size_of "$work/makeself-bz2")")" "$(secs "$makeself_pack_bz2")" "$(secs "$t_makeself_bz2")"
  printf '  %-34s %12s %12s %10s\n' "makeself --zstd --sha256" "$(mb "$(size_of "$work/makeself-zst")")" "$(secs "$makeself_pack_zst")" "$(secs "$t_makeself_zst")"
fi
echo "  (unpacking: median wall of $reps runs, image runs with -s and its digest checks)"
echo
echo "  zst image / bz2 image, size:             $(ratio "$(size_of "$work/image-zst")" "$(size_of "$work/image-bz2")")   goal <= 0.85"
echo "  zst image / bz2 image, unpacking time:   $(ratio "$t_image_zst" "$t_image_bz2")   goal <= 0.15"
for tag in bz2 zst; do
  printf '  packing %s / plain tar | compressor:   wall %s (paired %s), CPU %s   goal <= 1.05\n' "$tag" \
    "$(ratio "${pack[$tag]}" "${plain[$tag]}")" "$(ratio "${paired[$tag]}" 1)" \
    "$(ratio "${pack_cpu[$tag]}" "${plain_cpu[$tag]}")"
done
echo "  (packing: medians of $rounds round(s); paired: median of the ratios within a round)"
if [ "$with_makeself" != 0 ]; then
  echo "  zst image / makeself zst, unpacking:     $(ratio "$t_image_zst" "$t_makeself_zst")   goal < 1"
  echo "  bz2 image / makeself bz2, unpacking:     $(ratio "$t_image_bz2" "$t_makeself_bz2")"
fi
echo
echo "Reproduce: BENCH_TREE_MB=$tree_mb BENCH_PACK_REPS=$reps BENCH_PACK_ROUNDS=$rounds bench/packing.sh BUILD_DIR"
