#!/usr/bin/env bash
# Benchmarks of the self-extracting image (figures, not a test; nothing here
# passes or fails on a number). In one run it measures:
#   1. extraction by the bz2 and zst images (their digests verified, as
#      always) against the bare pipelines `bzip2 -dc < archive | (cd dir &&
#      tar xof -)` and `unzstd -dc < archive | ...` with the image's own
#      decompressor, on a ~20 MB archive of mixed data (median of BENCH_REPS
#      runs each, interleaved);
#   2. the same image built with the parallel lbzip2 as its helper against
#      the stock bzip2 helper;
#   3. the stub's own peak memory for a 20 MB and a BENCH_BIG_MB (500) MB
#      archive;
#   4. packing, and the zst image against the bz2 image and makeself, on a
#      release-sized tree (bench/packing.sh; BENCH_PACKING=0 skips it);
#   5. the whole unattended install of a zst image (extraction, then the
#      reference setup putting the distribution in place) against the bare
#      `unzstd -dc < archive | tar xf - -C DIR` into the same directory, on
#      one file system and, where a tmpfs can be mounted, with the install
#      directory on a second one (BENCH_INSTALL_MB of real binaries, default
#      120; BENCH_INSTALL=0 skips it, BENCH_INSTALL_ONLY=1 runs only it).
# Environment: BENCH_REPS (default 9), BENCH_BUILD_DIR (default build-bench),
# BENCH_BIG_MB (default 500).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

reps=${BENCH_REPS:-9}
build=${BENCH_BUILD_DIR:-build-bench}
big_mb=${BENCH_BIG_MB:-500}
case "$reps$big_mb" in *[!0-9]*) echo "bench.sh: BENCH_REPS and BENCH_BIG_MB must be numbers" >&2; exit 2 ;; esac
[ "$reps" -ge 1 ] || reps=1

# lbzip2 for the parallel helper, GNU time for its %M figure.
./scripts/install-deps.sh lbzip2 time gcc

log() { printf '%s\n' "$*" >&2; }

log "Building the installer library in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSERVINST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target servinst servinst-mkimage stub bunzip unzstd setup -j "$(nproc)" >/dev/null
build=$(cd "$build" && pwd)
export SERVINST_BUILD_DIR=$build

work=$build/bench-work
rm -rf "$work"
mkdir -p "$work"
trap 'umount "$work/fs2" 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
secs() { awk -v us="$1" 'BEGIN { printf "%.3f s", us / 1000000 }'; }
unzstd_path=$build/unzstd
now_us() { echo "${EPOCHREALTIME/./}"; }
file_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# "min-max" of a list of microseconds, in seconds.
spread() { sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f s", lo / 1e6, hi / 1e6 }'; }

# --- The whole install. A tree of real binaries (shared libraries of the
# system) beside the sample distribution and the reference setup, packed as a
# zst image; the image installs it unattended into DIR, against the bare
# extraction of the same archive into the same DIR.
bench_install() {
  local mb=${BENCH_INSTALL_MB:-120} total=0 size f
  case "$mb" in *[!0-9]*) log "bench.sh: BENCH_INSTALL_MB must be a number"; exit 2 ;; esac
  log "Making an install tree of about $mb MB of real binaries"
  local itree=$work/itree
  mkdir -p "$itree"
  cp -a sample/dist/. "$itree/"
  cp "$build/installer/setup" "$itree/Bin/setup"
  mkdir -p "$itree/Lib/system"
  for f in /usr/lib/x86_64-linux-gnu/* /usr/lib/*/* /usr/bin/*; do
    if [ ! -f "$f" ] || [ -L "$f" ] || [ -e "$itree/Lib/system/${f##*/}" ]; then continue; fi
    size=$(stat -c %s "$f")
    [ "$size" -le 16777216 ] || continue
    cp "$f" "$itree/Lib/system/" 2>/dev/null || continue
    total=$((total + size))
    [ "$total" -lt $((mb * 1024 * 1024)) ] || break
  done
  local itree_bytes itree_files
  itree_bytes=$(file_bytes "$itree")
  itree_files=$(find "$itree" -type f | wc -l)
  log "Packing it (zstd -12)"
  # Packed from the tree, as a release is, so that the image carries the
  # packer's digests; the bare extraction unpacks the image's own archive.
  local iarchive=$work/install.tar.zst
  packaging/mkimage --output "$work/image-install" --tree "$itree" --tag zst --level 12 >/dev/null
  local archive_bytes
  archive_bytes=$("$work/image-install" --info | sed -n 's/^archive: \([0-9]*\) bytes.*/\1/p')
  tail -c "$archive_bytes" "$work/image-install" >"$iarchive"
  rm -rf "$itree"
  local port=$((20000 + RANDOM % 20000))
  mkdir -p "$work/istart"
  printf 'AdminPassword=bench-admin\nEncoderPassword=bench-encoder\nAdminPort=%d\nHTTPPort=%d\nRTSPPort=%d\nMMSPort=%d\nLMAPort=%d\nMonitorPort=%d\n' \
    "$port" $((port + 1)) $((port + 2)) $((port + 3)) $((port + 4)) $((port + 5)) >"$work/istart/setup.ini"

  # One run of a variant into the install directory $2; its wall time is
  # appended to $work/itimes-$1-$3.
  install_variant() {
    local variant=$1 dir=$2 fs=$3 t0 t1 status=0
    rm -rf "$dir"
    sync
    t0=$(now_us)
    case "$variant" in
      bare)
        mkdir "$dir"
        "$unzstd_path" -dc <"$iarchive" | tar xf - -C "$dir" || status=$?
        ;;
      install)
        (cd "$work/istart" && /usr/bin/time -o "$work/imem" -f %M \
          "$work/image-install" -s -d "$dir" -cfg setup.ini >/dev/null 2>&1) || status=$?
        ;;
    esac
    t1=$(now_us)
    if [ "$status" -ne 0 ]; then
      log "bench.sh: the $variant install into $dir exited with $status"
      exit 1
    fi
    local bytes
    bytes=$(file_bytes "$dir/Lib/system")
    if [ "$bytes" -lt $((total)) ]; then
      log "bench.sh: the $variant install into $dir holds $bytes bytes of binaries, not $total"
      exit 1
    fi
    [ "$variant" = bare ] || cat "$work/imem" >>"$work/imem-$fs"
    echo $((t1 - t0)) >>"$work/itimes-$variant-$fs"
  }

  local places=(one) fs2=$work/fs2
  mkdir -p "$fs2"
  if mount -t tmpfs -o size=$((mb * 3))m tmpfs "$fs2" 2>/dev/null; then
    places+=(two)
  else
    log "bench.sh: no tmpfs could be mounted; the install across two file systems is left out"
  fi
  log "Timing the whole install: $reps runs of each, interleaved, after one warm-up each"
  local place r dir
  for place in "${places[@]}"; do
    if [ "$place" = one ]; then dir=$work/isrv; else dir=$fs2/isrv; fi
    install_variant bare "$dir" "$place"
    install_variant install "$dir" "$place"
    rm -f "$work/itimes-bare-$place" "$work/itimes-install-$place" "$work/imem-$place"
    for ((r = 0; r < reps; r++)); do
      if ((r % 2)); then
        install_variant install "$dir" "$place"
        install_variant bare "$dir" "$place"
      else
        install_variant bare "$dir" "$place"
        install_variant install "$dir" "$place"
      fi
    done
    rm -rf "$dir"
  done

  echo
  echo "Whole unattended install of a $(mb "$(stat -c %s "$work/image-install")") MB zst image ($(mb "$itree_bytes") MB, $itree_files files), $reps runs each"
  printf '  %-44s %9s %13s %9s %13s %9s\n' "" "bare" "bare range" "install" "install range" "peak kB"
  for place in "${places[@]}"; do
    local label="one file system"
    [ "$place" = one ] || label="install directory on a tmpfs (two)"
    local pr
    pr=$(paste "$work/itimes-install-$place" "$work/itimes-bare-$place" | awk '{ print $1 / $2 }' | median)
    printf '  %-44s %9s %13s %9s %13s %9s\n' "$label" \
      "$(secs "$(median <"$work/itimes-bare-$place")")" "$(spread <"$work/itimes-bare-$place")" \
      "$(secs "$(median <"$work/itimes-install-$place")")" "$(spread <"$work/itimes-install-$place")" \
      "$(sort -n "$work/imem-$place" | tail -n 1)"
    printf '  %-44s %9s (median wall ratio %s)%s\n' "  install / bare, paired" "$(ratio "$pr" 1)" \
      "$(ratio "$(median <"$work/itimes-install-$place")" "$(median <"$work/itimes-bare-$place")")" \
      "$([ "$place" = one ] && echo "   goal: <= 1.10" || true)"
  done
  echo "  (bare: unzstd -dc < archive | tar xf - -C DIR with the image's own unzstd; install:"
  echo "   the image -s -d DIR -cfg setup.ini, which unpacks into ./cvsetup, verifies, then moves"
  echo "   the distribution into DIR by rename, or copies it across file systems; peak kB is"
  echo "   GNU time's %M of the install)"
  umount "$fs2" 2>/dev/null || true
}

if [ "${BENCH_INSTALL_ONLY:-0}" = 1 ]; then
  bench_install
  echo
  echo "Reproduce: BENCH_REPS=$reps BENCH_INSTALL_ONLY=1 scripts/bench.sh"
  exit 0
fi

# --- The mixed tree: media-like random data, server logs and configuration
# text, and executables. Its Bin/setup ends at once, so the image's status
# is that of a completed run; since the image removes its tree when the
# installer ends, with BENCH_KEEP set the installer notes the time it
# started in $BENCH_KEEP.t and keeps a hard-linked copy of the tree there.
log "Making a tree of mixed data"
tree=$work/tree
mkdir -p "$tree/media" "$tree/logs" "$tree/bin" "$tree/conf" "$tree/Bin"
printf '#!/bin/sh\n[ -n "$BENCH_KEEP" ] || exit 0\ndate +%%s%%6N >"$BENCH_KEEP.t"\ncp -al . "$BENCH_KEEP"\n' >"$tree/Bin/setup"
chmod 755 "$tree/Bin/setup"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$work/blob"
(cd "$tree/media" && split -b 24k -a 4 "$work/blob" clip_)
rm -f "$work/blob"
awk -v dir="$tree" 'BEGIN {
  srand(7)
  for (f = 0; f < 6; f++) {
    file = sprintf("%s/logs/access%d.log", dir, f)
    for (i = 0; i < 90000; i++) {
      printf "10.%d.%d.%d - - [12/Dec/2003:%02d:%02d:%02d] \"GET /media/clip_%04d.rm RTSP/1.0\" 200 %d %.3f\n",
        int(rand() * 256), int(rand() * 256), int(rand() * 256), i % 24, i % 60, (i * 7) % 60,
        int(rand() * 8000), int(rand() * 4000000), rand() * 90 >file
    }
    close(file)
  }
  for (f = 0; f < 400; f++) {
    file = sprintf("%s/conf/realm%03d.cfg", dir, f)
    for (i = 0; i < 60; i++) printf "<Var Name=\"Setting%d\" Value=\"%d\"/>\n", i, int(rand() * 100000) >file
    close(file)
  }
}'
total=0
for f in /usr/bin/*; do
  if [ ! -f "$f" ] || [ -L "$f" ]; then continue; fi
  size=$(stat -c %s "$f")
  [ "$size" -le 4194304 ] || continue
  cp "$f" "$tree/bin/"
  total=$((total + size))
  [ "$total" -lt $((14 * 1024 * 1024)) ] || break
done
tree_bytes=$(file_bytes "$tree")
tree_files=$(find "$tree" -type f | wc -l)

log "Compressing it (bzip2 -9, zstd -19)"
archive=$work/mixed.tar.bz2
tar -C "$tree" -cf - . | bzip2 -9c >"$archive"
archive_bytes=$(stat -c %s "$archive")
zst_archive=$work/mixed.tar.zst
tar -C "$tree" -cf - . | zstd -19 -T0 -q -c >"$zst_archive"
zst_archive_bytes=$(stat -c %s "$zst_archive")
rm -rf "$tree"

log "Packing images with the stock bzip2 and with lbzip2 as the helper"
bzip2_path=$(command -v bzip2)
lbzip2_path=$(command -v lbzip2)
packaging/mkimage --output "$work/image-bzip2" --archive "$archive" --tag bz2 \
  --helper "$bzip2_path" >/dev/null
packaging/mkimage --output "$work/image-lbzip2" --archive "$archive" --tag bz2 \
  --helper "$lbzip2_path" >/dev/null
packaging/mkimage --output "$work/image-zst" --archive "$zst_archive" --tag zst >/dev/null

# Each variant extracts into a fresh $work/run/cvsetup, under GNU time for the
# CPU time of its whole process tree; the wall time covers the extraction
# only, and the result is checked outside it.
run_variant() {
  local variant=$1 t0 t1 status=0
  rm -rf "$work/run" "$work/kept" "$work/kept.t"
  mkdir "$work/run"
  # Write-back of the previous run's files must not land in this one's time.
  sync
  cd "$work/run"
  local timed=(/usr/bin/time -o "$work/cpu" -f "%U %S")
  t0=$(now_us)
  case "$variant" in
    pipeline)
      # shellcheck disable=SC2016
      "${timed[@]}" sh -c 'mkdir cvsetup && "$0" -dc <"$1" | (cd cvsetup && tar xof -)' \
        "$bzip2_path" "$archive" || status=$?
      ;;
    pipeline-zst)
      # shellcheck disable=SC2016
      "${timed[@]}" sh -c 'mkdir cvsetup && "$0" -dc <"$1" | (cd cvsetup && tar xof -)' \
        "$unzstd_path" "$zst_archive" || status=$?
      ;;
    bzip2 | lbzip2 | zst)
      BENCH_KEEP=$work/kept "${timed[@]}" "$work/image-$variant" >/dev/null 2>&1 || status=$?
      ;;
  esac
  t1=$(now_us)
  cd "$root"
  # An image's extraction ends where its installer starts; its tree is the kept copy.
  local unpacked=$work/run/cvsetup
  if [ -e "$work/kept.t" ]; then
    t1=$(cat "$work/kept.t")
    unpacked=$work/kept
  fi
  if [ "$status" -ne 0 ]; then
    log "bench.sh: $variant exited with $status"
    exit 1
  fi
  local files bytes
  files=$(find "$unpacked" -type f | wc -l)
  bytes=$(file_bytes "$unpacked")
  if [ "$files" -ne "$tree_files" ] || [ "$bytes" -ne "$tree_bytes" ]; then
    log "bench.sh: $variant unpacked $files files, $bytes bytes; expected $tree_files, $tree_bytes"
    exit 1
  fi
  if [ -e "$work/run/xxextract.tmp" ]; then
    log "bench.sh: $variant left its helper file behind"
    exit 1
  fi
  echo $((t1 - t0)) >>"$work/times-$variant"
  awk '{ printf "%d\n", ($1 + $2) * 1e6 }' "$work/cpu" >>"$work/cpu-$variant"
}

log "Timing the extraction: $reps runs of each, interleaved, after one warm-up each"
variants=(pipeline bzip2 lbzip2 pipeline-zst zst)
nvariants=${#variants[@]}
for v in "${variants[@]}"; do run_variant "$v" && rm -f "$work/times-$v" "$work/cpu-$v"; done
for ((r = 0; r < reps; r++)); do
  # Rotate the order so that no variant always runs first.
  for ((k = 0; k < nvariants; k++)); do run_variant "${variants[(r + k) % nvariants]}"; done
done
rm -rf "$work/run"
t_pipe=$(median <"$work/times-pipeline")
t_bzip2=$(median <"$work/times-bzip2")
t_lbzip2=$(median <"$work/times-lbzip2")
s_pipe=$(spread <"$work/times-pipeline")
s_bzip2=$(spread <"$work/times-bzip2")
s_lbzip2=$(spread <"$work/times-lbzip2")
c_pipe=$(median <"$work/cpu-pipeline")
c_bzip2=$(median <"$work/cpu-bzip2")
c_lbzip2=$(median <"$work/cpu-lbzip2")
# Runs of one round lie close together in time, so the median of their
# ratios is the least disturbed by slow drifts of the machine's speed.
paired() { paste "$work/times-$1" "$work/times-$2" | awk '{ print $1 / $2 }' | median; }
p_image=$(paired bzip2 pipeline)
t_pzst=$(median <"$work/times-pipeline-zst")
t_zst=$(median <"$work/times-zst")
s_pzst=$(spread <"$work/times-pipeline-zst")
s_zst=$(spread <"$work/times-zst")
c_pzst=$(median <"$work/cpu-pipeline-zst")
c_zst=$(median <"$work/cpu-zst")
p_zst=$(paired zst pipeline-zst)
m_pzst=$(sort -n "$work/times-pipeline-zst" | head -n 1)
m_zst=$(sort -n "$work/times-zst" | head -n 1)
p_lbzip2=$(paired lbzip2 bzip2)
m_pipe=$(sort -n "$work/times-pipeline" | head -n 1)
m_bzip2=$(sort -n "$work/times-bzip2" | head -n 1)
m_lbzip2=$(sort -n "$work/times-lbzip2" | head -n 1)

# --- Peak memory. The stub is linked statically, so nothing can be preloaded
# into it: its own VmHWM (a high-water mark) is sampled from /proc while it
# runs, up to its exec into Bin/setup. GNU time's %M also covers the
# processes that the stub waits for (the decompressor and tar).
measure_memory() {
  local image=$1 pid hwm=0 now exe real
  real=$(realpath "$image")
  rm -rf "$work/run" "$work/kept" "$work/kept.t"
  mkdir "$work/run"
  (cd "$work/run" && BENCH_KEEP=$work/kept exec /usr/bin/time -o "$work/time-M" -f %M "$image" \
    >/dev/null 2>&1) &
  local timer=$!
  # The stub is GNU time's only child.
  while [ -z "${pid:-}" ] && kill -0 "$timer" 2>/dev/null; do
    pid=$(pgrep -P "$timer" || true)
  done
  while [ -n "${pid:-}" ] && exe=$(readlink "/proc/$pid/exe" 2>/dev/null) && [ "$exe" = "$real" ]; do
    now=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    # Counted only when the stub was still itself after the read, not its installer.
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) && [ "$exe" = "$real" ] || break
    if [ -n "$now" ] && [ "$now" -gt "$hwm" ]; then hwm=$now; fi
    sleep 0.01
  done
  wait "$timer" || { log "bench.sh: $image failed"; exit 1; }
  [ -d "$work/kept" ] || { log "bench.sh: $image unpacked nothing"; exit 1; }
  rm -rf "$work/run" "$work/kept" "$work/kept.t"
  [ "$hwm" -gt 0 ] || { log "bench.sh: no peak memory seen for $image"; exit 1; }
  mem_stub=$hwm
  mem_time=$(cat "$work/time-M")
}

# Incompressible data packed with gzip -1 keeps making the big archive fast.
make_tgz_image() {
  local megabytes=$1 image=$2
  mkdir -p "$work/big/Bin"
  printf '#!/bin/sh\n[ -n "$BENCH_KEEP" ] || exit 0\ndate +%%s%%6N >"$BENCH_KEEP.t"\ncp -al . "$BENCH_KEEP"\n' >"$work/big/Bin/setup"
  chmod 755 "$work/big/Bin/setup"
  head -c $((megabytes * 1024 * 1024)) /dev/urandom >"$work/big/data.bin"
  tar -C "$work/big" -cf - . | gzip -1c >"$work/big.tar.gz"
  rm -rf "$work/big"
  packaging/mkimage --output "$image" --archive "$work/big.tar.gz" --tag tgz >/dev/null
  tgz_bytes=$(stat -c %s "$work/big.tar.gz")
  rm -f "$work/big.tar.gz"
}

log "Measuring the stub's peak memory"
measure_memory "$work/image-bzip2"
rss_bz2=$mem_stub timem_bz2=$mem_time
make_tgz_image 20 "$work/image-small-tgz"
small_tgz_bytes=$tgz_bytes
measure_memory "$work/image-small-tgz"
rss_small=$mem_stub timem_small=$mem_time
rm -f "$work/image-small-tgz"
log "Making a ${big_mb} MB archive"
make_tgz_image "$big_mb" "$work/image-big-tgz"
big_tgz_bytes=$tgz_bytes
measure_memory "$work/image-big-tgz"
rss_big=$mem_stub timem_big=$mem_time
rm -f "$work/image-big-tgz"


echo
echo "Machine: $(nproc) CPUs, $(uname -m); $(dpkg-query -W -f='${Package} ${Version}, ' bzip2 lbzip2 | sed 's/, $//')"
echo
echo "Extraction of a $(mb "$archive_bytes") MB bz2 archive ($(mb "$tree_bytes") MB, $tree_files files unpacked), $reps runs each"
printf '  %-46s %9s %13s %9s  %s\n' "" "wall" "wall range" "CPU" ""
printf '  %-46s %9s %13s %9s\n' "bare pipeline: bzip2 -dc < archive | tar xof -" \
  "$(secs "$t_pipe")" "$s_pipe" "$(secs "$c_pipe")"
printf '  %-46s %9s %13s %9s\n' "image, stock bzip2 helper" \
  "$(secs "$t_bzip2")" "$s_bzip2" "$(secs "$c_bzip2")"
printf '  %-46s %9s %13s %9s\n' "image, lbzip2 helper ($(nproc) CPUs)" \
  "$(secs "$t_lbzip2")" "$s_lbzip2" "$(secs "$c_lbzip2")"
echo "  (wall and CPU are medians; CPU is user + system time of the whole process tree)"
printf '  %-22s %12s %13s %13s %8s\n' ratio "median wall" "paired wall" "fastest wall" "CPU"
printf '  %-22s %12s %13s %13s %8s   goal: wall <= 1.03\n' "image / bare pipeline" \
  "$(ratio "$t_bzip2" "$t_pipe")" "$(ratio "$p_image" 1)" "$(ratio "$m_bzip2" "$m_pipe")" \
  "$(ratio "$c_bzip2" "$c_pipe")"
printf '  %-22s %12s %13s %13s %8s\n' "lbzip2 / bzip2 image" \
  "$(ratio "$t_lbzip2" "$t_bzip2")" "$(ratio "$p_lbzip2" 1)" "$(ratio "$m_lbzip2" "$m_bzip2")" \
  "$(ratio "$c_lbzip2" "$c_bzip2")"
echo "  (paired: the median over rounds of the ratio within a round)"
echo
echo "Extraction of a $(mb "$zst_archive_bytes") MB zst archive (zstd -19) of the same tree, $reps runs each"
printf '  %-46s %9s %13s %9s\n' "bare pipeline: unzstd -dc < archive | tar xof -" \
  "$(secs "$t_pzst")" "$s_pzst" "$(secs "$c_pzst")"
printf '  %-46s %9s %13s %9s\n' "image, zst (unzstd helper)" \
  "$(secs "$t_zst")" "$s_zst" "$(secs "$c_zst")"
printf '  %-22s %12s %13s %13s %8s   goal: wall <= 1.03\n' "zst image / bare" \
  "$(ratio "$t_zst" "$t_pzst")" "$(ratio "$p_zst" 1)" "$(ratio "$m_zst" "$m_pzst")" \
  "$(ratio "$c_zst" "$c_pzst")"
echo "  (each image checks its helper's SHA-256 before the helper runs, and its archive's,"
echo "   read beside the extraction, before the hand-off)"
echo
echo "Peak memory (kB): the stub process itself (VmHWM), and GNU time's %M, which also covers the pipeline it waits for"
printf '  %-36s %12s %14s\n' archive "stub VmHWM" "time %M"
printf '  %-36s %12s %14s\n' "$(mb "$archive_bytes") MB bz2, mixed data" "$rss_bz2" "$timem_bz2"
printf '  %-36s %12s %14s\n' "$(mb "$small_tgz_bytes") MB tgz, random data" "$rss_small" "$timem_small"
printf '  %-36s %12s %14s\n' "$(mb "$big_tgz_bytes") MB tgz, random data" "$rss_big" "$timem_big"
echo "  stub VmHWM, $(mb "$big_tgz_bytes") MB / $(mb "$small_tgz_bytes") MB archive = $(ratio "$rss_big" "$rss_small") (goal: flat)"
if [ "${BENCH_INSTALL:-1}" != 0 ]; then
  bench_install
fi
echo
echo "Reproduce: BENCH_REPS=$reps BENCH_BIG_MB=$big_mb scripts/bench.sh"

# Packing and the zst format on a release-sized tree (bench/packing.sh).
if [ "${BENCH_PACKING:-1}" != 0 ]; then
  echo
  bench/packing.sh "$build"
fi
