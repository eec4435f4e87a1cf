# Checks sourced by karvd_cluster_test.sh: three daemons with disk leases of
# 8 seconds (short enough for a quick test, long enough that a renewal
# delayed by a loaded machine does not end a node).  Every node holds its lease; a node whose renewals are stopped
# by its trigger point loses its lease in time and lives on; when the
# configuration manager's daemon is stopped, its host's dead-man switch ends
# it, while the other nodes, whose renewals go unanswered, drop their leases
# in time and live on.
# cfg: usedisklease yes
# cfg: leaseduration 8
bin=$(cd "$(dirname "$karvd")/../cfgmgr" && pwd)
adm=$bin/karvadm
alive() { on "$1" 'kill -0 $(cat /tmp/d.pid) 2>/dev/null'; }
# The lease lines of node I's cluster dump; a console answer without them
# is asked again, and shown in full the third time.
lease() {
  local out k
  for k in 1 2 3; do
    out=$(on "$1" "$adm dump cfgmgr 2>&1" || true)
    grep -E '^(useDiskLease|goodToGo4IO|nodeLeaseMap)' <<<"$out" && return
    sleep 0.2
  done
  echo "$out"
}
holds() { lease "$1" | grep -q 'goodToGo4IO 1, leaseDuration 8 sec, lease left .* sec (ok)'; }
lost() { lease "$1" | grep -q 'goodToGo4IO 0, leaseDuration 8 sec, lease left -.* sec (expired)'; }
# within SECONDS CHECK...: until CHECK succeeds, at most SECONDS.
within() {
  local end=$(( $(date +%s) + $1 ))
  shift
  until "$@"; do [ "$(date +%s)" -lt $end ] || return 1; sleep 0.2; done
}
for i in 1 2 3; do within 30 holds "$i" || fail "node $i holds no lease: $(lease "$i")"; done
for i in 1 2 3; do alive "$i" || fail "node $i died while its leases were granted"; done
mapped() { lease 1 | grep -q 'nodeLeaseMap: [1-3] 1-bits'; }
within 30 mapped || fail "manager's lease map: $(lease 1)"

on 3 "$adm test trigger DisableLeaseRenewal 1 >/dev/null 2>&1" || fail "trigger on node 3"
within 30 lost 3 || fail "node 3 kept its lease without renewing: $(lease 3)"
alive 3 || fail "node 3 died when its lease ran out"
for i in 1 2; do holds "$i" || fail "node $i lost its lease with node 3: $(lease "$i")"; done

# Leasing switched off and on again from one node reaches every node.
on 2 "$bin/vrctl setCfgValue usedisklease no >/dev/null 2>&1" || fail "vrctl usedisklease no"
for i in 1 2 3; do
  lease "$i" | grep -qx 'useDiskLease: no' || fail "node $i: leasing still on: $(lease "$i")"
done
on 2 "$bin/vrctl setCfgValue usedisklease yes >/dev/null 2>&1" || fail "vrctl usedisklease yes"
for i in 1 2; do within 30 holds "$i" || fail "node $i: no lease after leasing came back: $(lease "$i")"; done

on 1 'kill -STOP $(cat /tmp/d.pid)'
dead1() { ! alive 1; }
within 40 dead1 || fail "the stopped manager's dead-man switch did not end it"
within 30 lost 2 || fail "node 2 kept its lease after its manager stopped: $(lease 2)"
for i in 2 3; do alive "$i" || fail "node $i died after its manager stopped"; done
for i in 2 3; do echo "== node $i lease: $(lease "$i")"; done
echo "karvd lease checks passed"
