#!/usr/bin/env bash
# qxcommon's file-system verbs over a small file-system list: the names
# that enable quotas (a "quota=" option with a value, comments left out).
#   qxcommon_test.sh SOURCE_DIR
set -euo pipefail
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
printf '%s\n' 'fs1 rw,quota=userquota;groupquota,disks=a /mnt/fs1' 'fs2 rw,disks=b /mnt/fs2' \
  '# c rw,quota=userquota' 'fs3 quota=,rw' 'fs4 ro,quota=filesetquota' > "$d/list"
got=$(KARV_FS_LIST=$d/list KARV_CLUSTER_DESC=/nonexistent sh "$1/platform/admin/qxcommon" getQuotaEnabledFS | tr '\n' ' ')
[ "$got" = "fs1 fs4 " ] || { echo "FAIL: getQuotaEnabledFS: $got" >&2; exit 1; }
echo "qxcommon: ok"
