#!/bin/sh
# Checks that every project include of a folder names only folders it may use.
# Usage: check-floors.sh ROOT FOLDER:ALLOWED[,ALLOWED...] ...
# Prints each include that runs up a floor and exits 1 when there is one.
set -eu
root=$1
shift
bad=0
for rule in "$@"; do
  folder=${rule%%:*}
  allowed=",${rule#*:},"
  [ -d "$root/$folder" ] || continue
  for file in "$root/$folder"/*; do
    case $file in *.c | *.cpp | *.h | *.inc) ;; *) continue ;; esac
    # Project includes are quoted and name their folder: "base/pathutil.h".
    for used in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^/"]*\)\/[^"]*".*/\1/p' "$file" | sort -u); do
      case $allowed in
        *",$used,"*) ;;
        *)
          echo "${file#"$root"/}: includes $used/, a floor above $folder/" >&2
          bad=1
          ;;
      esac
    done
  done
done
exit $bad
