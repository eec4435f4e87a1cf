# Checks sourced by karvd_cluster_test.sh: three daemons with disk leases of
# 4 seconds.  When the configuration manager's daemon is stopped, its host's
# dead-man switch ends it, while the other nodes, whose renewals go
# unanswered, drop their leases in time and live on.
# cfg: usedisklease yes
# cfg: leaseduration 4
alive() { on "$1" 'kill -0 $(cat /tmp/d.pid) 2>/dev/null'; }
sleep 6   # several renewals of a second each
for i in 1 2 3; do alive "$i" || fail "node $i died while its leases were granted"; done
on 1 'kill -STOP $(cat /tmp/d.pid)'
for k in $(seq 150); do alive 1 || break; sleep 0.1; done
alive 1 && fail "the stopped manager's dead-man switch did not end it"
sleep 3
for i in 2 3; do alive "$i" || fail "node $i died after its manager stopped"; done
echo "karvd lease checks passed"
