#!/usr/bin/env bash
# The node that is both the cluster manager and fs1's manager killed with -9
# round after round while the other two write and fsync files: with FULL
# as the last argument the writers run as an ordinary user on small disks
# that fill up, with files of several blocks, otherwise as root after many
# files each.  Every file whose fsync returned reads back on every node
# after every kill.
#   karvd_failover_both_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR ROUNDS [full]
set -euo pipefail
test=$(dirname "$0")/karvd_failover_test.sh
rounds=$6
if [ "${7:-}" = full ]; then
  KARV_FAILOVER_UID=3001 KARV_FAILOVER_FILL=1 KARV_FAILOVER_DISK_SIZE=40M KARV_FAILOVER_BEFORE=100 \
    KARV_FAILOVER_FILE_TIMES=12 exec "$test" "$1" "$2" "$3" "$4" "$5" "$rounds" both
fi
KARV_FAILOVER_BEFORE=300 exec "$test" "$1" "$2" "$3" "$4" "$5" "$rounds" both
