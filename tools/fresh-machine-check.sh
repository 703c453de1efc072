#!/usr/bin/env bash
# Proves the README's test command on a fresh machine: makes a minimal Debian 12 root with
# debootstrap (only apt and git in it), clones this repository into it, and runs
# tools/test-all.sh there twice as root, timing both runs (the first does the whole set-up, the
# second should skip it).  Needs root and Debian's package archive.
#
#   tools/fresh-machine-check.sh [ROOT]      default ROOT: /var/tmp/kelvra-fresh (made anew)
#
# Output of each run: ROOT.run1.log and ROOT.run2.log.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
root=${1:-/var/tmp/kelvra-fresh}

[ "$(id -u)" = 0 ] || { echo "fresh-machine-check: must run as root" >&2; exit 1; }
command -v debootstrap >/dev/null || { apt-get update -qq; apt-get install -y -qq debootstrap >/dev/null; }

unbind() {
  for m in dev/shm dev/pts dev proc; do
    mountpoint -q "$root/$m" && umount -l "$root/$m"
  done
  return 0
}
trap unbind EXIT

unbind
rm -rf "$root"
echo "fresh-machine-check: debootstrap bookworm (minbase) into $root"
debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >"$root.debootstrap.log" 2>&1
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount --bind /proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount --bind /dev/shm "$root/dev/shm"
chroot "$root" /bin/sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends git ca-certificates >/dev/null'
git clone -q "$top" "$root/root/kelvra"

for run in 1 2; do
  echo "fresh-machine-check: run $run of tools/test-all.sh"
  start=$(date +%s)
  set +e
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    /bin/bash -c 'cd /root/kelvra && bash tools/test-all.sh' >"$root.run$run.log" 2>&1
  rc=$?
  set -e
  end=$(date +%s)
  echo "fresh-machine-check: run $run: exit code $rc, $((end - start)) s; last lines:"
  tail -n 3 "$root.run$run.log"
  [ $rc = 0 ] || exit $rc
done
