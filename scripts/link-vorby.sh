#!/usr/bin/env bash
# Puts `vorby` on the PATH: a symbolic link to this clone's build/vorby, in /usr/local/bin for
# root and in ~/.local/bin for other users. A link rather than a copy, so that the shell always
# runs the latest build; a program copy already there (`vorby install --system` puts one in
# /usr/local/bin for its service) is left alone. Remove the link with `rm`, as printed.
#   VORBY_LINK_DIR   the folder to put the link in instead
set -euo pipefail
cd "$(dirname "$0")/.."
target=$(realpath "${1:-build/vorby}")
if [ -n "${VORBY_LINK_DIR:-}" ]; then
  dir=$VORBY_LINK_DIR
elif [ "$(id -u)" -eq 0 ]; then
  dir=/usr/local/bin
else
  dir=$HOME/.local/bin
fi
mkdir -p "$dir"
link=$dir/vorby

if [ -L "$link" ]; then
  was=$(readlink "$link")
  if [ "$was" != "$target" ]; then
    ln -sfn "$target" "$link"
    echo "link: $link -> $target (it pointed to $was; remove with: rm $link)"
  fi
elif [ -e "$link" ]; then
  echo "link: left $link alone: it is a program of its own, not a link (this build is $target)"
else
  ln -s "$target" "$link"
  echo "link: $link -> $target (remove with: rm $link)"
fi

case ":$PATH:" in
  *":$dir:"*) ;;
  *) echo "link: $dir is not on your PATH; a new login shell adds ~/.local/bin once it exists (Debian's ~/.profile does), or run: export PATH=\"$dir:\$PATH\"" ;;
esac
