#!/usr/bin/env bash
# Shell helpers for the scripts that run the server's fixed paths inside a
# private mount namespace (tools/run-system.sh, bench/load/run.sh). Sourced,
# never run; each function expects to run as root in that namespace, so the
# host's /etc and /var/log stay as they are.

# /etc becomes an overlay over the host's /etc, writes staying in memory. The
# overlay's writable layer lives in a tmpfs on a scratch directory
# /tmp/NAME.XXXXXX that is detached and removed once the overlay holds it:
# nothing is left in /tmp.
# Usage: sandbox_overlay_etc NAME
sandbox_overlay_etc() {
  local scratch
  scratch=$(mktemp -d "/tmp/$1.XXXXXX")
  mount -t tmpfs -o mode=0755 tmpfs "$scratch"
  mkdir "$scratch/upper" "$scratch/work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
  umount -l "$scratch"
  rmdir "$scratch"
  mkdir -p /etc/vek-stratum
}

# A tmpfs over /var/log with the server's empty /var/log/stratum in it.
sandbox_var_log() {
  mount -t tmpfs -o mode=0755 tmpfs /var/log
  mkdir /var/log/stratum
}
