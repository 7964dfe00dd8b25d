#!/usr/bin/env bash
# Prints the include arrows between the rooms under src/view and src/models (room -> room, with counts),
# then the line count of each room. Run from the repository root; a room is a file's folder below src/.
set -euo pipefail
cd "$(dirname "$0")/../src"
echo "# arrows (from -> to: includes)"
grep -rHo '^#include "\(view\|models\)/[^"]*"' view models |
  sed -E 's|^([^:]*)/[^/:]*:#include "(.*)/[^/"]*"$|\1 \2|' |
  awk '$1 != $2' | sort | uniq -c | awk '{ printf "%-28s -> %-28s %d\n", $2, $3, $1 }'
echo "# lines per room"
find view models -name '*.cpp' -o -name '*.h' | xargs -n1 dirname | sort -u | while read -r dir; do
  printf '%-28s %6d\n' "$dir" "$(cat "$dir"/*.cpp "$dir"/*.h 2>/dev/null | wc -l)"
done
