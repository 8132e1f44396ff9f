# Sourced by the scripts that build libraries for Windows from Debian's own
# source packages (build-qt-windows.sh, build-sqlite-windows.sh).
# $SUDO is "sudo" or empty.

# apt-get source needs a deb-src entry. Add one for each Debian mirror that is
# configured for binary packages, unless source entries are there already.
add_source_entries() {
  local list=/etc/apt/sources.list.d/kp2-config-deb-src
  local entries=""
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    [ "$f" = "$list.sources" ] && continue
    # One paragraph per entry; keep the Debian ones, turned into source entries.
    entries+=$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
      /(^|\n)Types:[^\n]*deb/ && /(^|\n)URIs:[^\n]*\/debian/ && !/(^|\n)Enabled: *no/ {
        sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f")
    entries+=$'\n'
  done
  shopt -u nullglob
  if [ -n "$(printf '%s' "$entries" | tr -d '[:space:]')" ]; then
    printf '%s\n' "$entries" | $SUDO tee "$list.sources" >/dev/null
  fi
  if [ -f /etc/apt/sources.list ]; then
    local lines
    lines=$(grep -E '^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?[a-z]+://[^[:space:]]*/debian' /etc/apt/sources.list \
      | sed -E 's/^deb([[:space:]])/deb-src\1/' || true)
    if [ -n "$lines" ]; then
      printf '%s\n' "$lines" | $SUDO tee "$list.list" >/dev/null
    fi
  fi
  $SUDO apt-get update -q
}
