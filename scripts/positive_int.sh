# Sourced by the scripts: `positive_int NAME VALUE` ends the script, before
# any work, with a line naming the setting or argument NAME and status 2
# unless VALUE is a whole number of at least 1.
positive_int() {
  if ! [[ $2 =~ ^[0-9]+$ ]] || ((10#$2 < 1)); then
    echo "$(basename "$0"): $1 must be a positive whole number, not '$2'" >&2
    exit 2
  fi
}
