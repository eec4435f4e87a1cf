#!/usr/bin/env bash
# The directory inode prefetch on real daemons: node 2 fills a directory,
# node 1, which has none of its files cached, lists it with ls -l and find
# (as root and as an ordinary user) and sees what node 2 sees, while its
# dump shows the prefetch that started after the listing and the inodes its
# workers fetched; the console's subcommand sets the depth, 0 turns it off.
#   mount_inode_prefetch_test.sh KARVNODES KARVHOST KARVD ZUPTS SOURCE_DIR
set -euo pipefail
nodes=$(realpath "$1") host=$(realpath "$2") karvd=$(realpath "$3") zupts=$(realpath "$4") src=$(realpath "$5")
name=$("$nodes" name ip $$)
. "$src/cfgmgr/karvd_mount_lib.sh"
mount_cluster_up 2
mount_ok 1
mount_ok 2
listing='ls -l /mnt/fs1/pd | tail -n +2 | awk "{print \$1, \$2, \$5, \$9}" | sort'
stat_of() { on 1 "$bin/karvadm dump fs" | sed -n "s/.*$1 \([0-9]*\).*/\1/p" | head -1; }

run 1 "$bin/karvadm test inodepref 8"
expect 0 "InodePrefetchDepth = 8"
run 2 "mkdir /mnt/fs1/pd && cd /mnt/fs1/pd && for i in \$(seq 1 600); do echo \$i > f\$i; done &&
       chmod 600 f7 && mkdir sub && ln -s f1 l1 && chmod 755 /mnt/fs1/pd"
expect 0
theirs=$(on 2 "$listing")
[ "$(wc -l <<<"$theirs")" = 602 ] || fail "node 2 lists: $theirs"
[ "$(on 1 "$listing")" = "$theirs" ] || fail "node 1 lists otherwise than node 2"
[ "$(stat_of nStarted)" -ge 1 ] || fail "no prefetch started: $(on 1 "$bin/karvadm dump fs")"
[ "$(stat_of totalFetched)" -ge 500 ] || fail "fetched: $(on 1 "$bin/karvadm dump fs")"
run 1 "find /mnt/fs1/pd -type f | wc -l; find /mnt/fs1/pd -type l | wc -l"
expect 0
[ "$out" = "$(printf '600\n1')" ] || fail "find: $out"
run 1 "su nobody -s /bin/bash -c 'ls -l /mnt/fs1/pd | tail -n +2 | wc -l; cat /mnt/fs1/pd/f7'"
expect 1
grep -qx 602 <<<"$out" || fail "nobody lists: $out"
grep -q "Permission denied" <<<"$out" || fail "nobody reads f7: $out"
run 1 "$bin/karvadm test inodepref 0"
expect 0 "InodePrefetchDepth = 0"
