#!/usr/bin/env bash
# The test set-up (scripts/setup-test-env) shared by runs, tried on a machine
# of its own: every system path lies below a temporary folder
# (VELNA_TEST_ENV_ROOT), and its commands are stand-ins on PATH that record
# what they are asked: localedef and `locale -a` keep a locale archive in a
# file, dbus-daemon and polkitd are waiting processes of this test (the bus
# removes the socket at its path when it is asked to end, as a bus does),
# dbus-send and pkaction answer from whether those live (a process that has
# ended and waits to be reaped does not), getent and useradd keep a user
# list. Two build trees are copies of the script and of the helper tool's
# action. The locales are a present one (en_US.UTF-8) and a missing one
# (nl_NL.UTF-8); /etc/locale.gen names both, the missing one as a comment.
# Nothing outside the temporary folder is touched.
set -euo pipefail
# The test runs below a process of its own that takes its orphans (the
# daemons the set-up starts) and reaps them only every two seconds, as the
# first process of some machines does: a daemon that has ended stays a
# zombie for a while, and must count as gone all the same.
if [ -z "${VELNA_SETUP_TEST_REAPER:-}" ]; then
  export VELNA_SETUP_TEST_REAPER=$$
  exec perl -e '
    use POSIX ":sys_wait_h";
    require "syscall.ph";
    syscall(&SYS_prctl, 36, 1, 0, 0, 0) == 0 or die "PR_SET_CHILD_SUBREAPER: $!";
    my $test = fork // die "fork: $!";
    exec @ARGV or die "exec: $!" if $test == 0;
    for (;;) {
      sleep 2;
      while ((my $pid = waitpid(-1, WNOHANG)) > 0) {
        exit(($? & 127) ? 128 + ($? & 127) : $? >> 8) if $pid == $test;
      }
    }' bash "$0" "$@"
fi
unset VELNA_TEST_ENV_PID
source_root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/velna-setup-test-env.XXXXXX")"
sys="$work/sys"
fake="$work/fake"
runs=()

cleanup() {
  local pid
  for pid in "${runs[@]}" $(cat "$fake"/*.pids 2>/dev/null); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {
  local what="$1"
  shift
  if "$@"; then return 0; fi
  echo "FAILED: $what" >&2
  failures=$((failures + 1))
}

# --- the machine before the first run --------------------------------------
mkdir -p "$fake" "$work/bin" "$sys/usr/share/i18n/locales" "$sys/usr/bin" \
  "$sys/usr/lib/polkit-1" "$sys/usr/share/polkit-1/actions" "$sys/etc/polkit-1/rules.d" \
  "$sys/run" "$sys/var/lib" "$sys/usr/lib/locale"
echo "<policyconfig/>" >"$sys/usr/share/polkit-1/actions/org.other.policy"
echo "// the machine's own" >"$sys/etc/polkit-1/rules.d/50-other.rules"
archive="$sys/usr/lib/locale/locale-archive"
printf 'C.utf8\nen_US.utf8\n' >"$archive"
locale_gen="$sys/etc/locale.gen"
printf '# The locales locale-gen makes.\nen_US.UTF-8 UTF-8\n# nl_NL.UTF-8 UTF-8\n' >"$locale_gen"
echo "velnatest:x:1500:1500::/home/velnatest:/usr/sbin/nologin" >"$fake/passwd"
: >"$fake/calls"

stand_in() {
  cat >"$1"
  chmod 0755 "$1"
}
# Sourced by the stand-ins: whether the last process of a pid file lives; one
# that has ended and waits to be reaped does not.
cat >"$fake/alive.sh" <<'EOF'
alive() {
  local stat=""
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || true
  [ -n "$stat" ] && [[ "${stat##*) }" != [ZX]* ]]
}
lives() { [ -f "$FAKE/$1" ] && alive "$(tail -n 1 "$FAKE/$1")"; }
EOF
stand_in "$sys/usr/bin/pkexec" <<'EOF'
#!/bin/sh
exit 1
EOF
stand_in "$sys/usr/lib/polkit-1/polkitd" <<'EOF'
#!/usr/bin/env bash
echo "polkitd $*" >>"$FAKE/calls"
echo $$ >>"$FAKE/polkitd.pids"
exec sleep 600
EOF
stand_in "$work/bin/id" <<'EOF'
#!/bin/sh
echo 0
EOF
stand_in "$work/bin/getent" <<'EOF'
#!/bin/sh
grep -q "^$2:" "$FAKE/passwd"
EOF
stand_in "$work/bin/useradd" <<'EOF'
#!/usr/bin/env bash
echo "useradd $*" >>"$FAKE/calls"
echo "${*: -1}:x:1501:1501::/home/x:/usr/sbin/nologin" >>"$FAKE/passwd"
EOF
# A listing long enough that a reader who stops at the first match ends it
# with SIGPIPE.
stand_in "$work/bin/locale" <<'EOF'
#!/usr/bin/env bash
[ "$1" = -a ] || exit 1
cat "$VELNA_TEST_ENV_ROOT/usr/lib/locale/locale-archive"
yes zz_ZZ.filler | head -n 20000
EOF
stand_in "$work/bin/localedef" <<'EOF'
#!/usr/bin/env bash
echo "localedef $*" >>"$FAKE/calls"
archive="$VELNA_TEST_ENV_ROOT/usr/lib/locale/locale-archive"
if [ "$1" = --delete-from-archive ]; then
  grep -vxF "$2" "$archive" >"$FAKE/archive.new" || true
  cat "$FAKE/archive.new" >"$archive"
  exit 0
fi
# A compile takes a while; it ends 1 (written, with warnings), as often.
sleep 1
echo "${2}.utf8" >>"$archive"
exit 1
EOF
stand_in "$work/bin/dbus-daemon" <<'EOF'
#!/usr/bin/env bash
echo "dbus-daemon $*" >>"$FAKE/calls"
# It listens before its start returns; asked to end, it removes the socket
# at its path by name, whoever made the file there.
socket="$VELNA_TEST_ENV_ROOT/run/dbus/system_bus_socket"
: >"$socket"
setsid perl -e '$SIG{TERM} = sub { unlink $ARGV[0]; exit 0 }; sleep 600 while 1' "$socket" \
  </dev/null >/dev/null 2>&1 &
echo $! >>"$FAKE/bus.pids"
echo $! >"$FAKE/bus.pid"
echo $! >&3
EOF
stand_in "$work/bin/dbus-send" <<'EOF'
#!/usr/bin/env bash
. "$FAKE/alive.sh"
lives bus.pid && [ -e "$VELNA_TEST_ENV_ROOT/run/dbus/system_bus_socket" ] || exit 1
case "$*" in
  *NameHasOwner*)
    if lives polkitd.pids; then
      echo "   boolean true"
    else
      echo "   boolean false"
    fi
    ;;
esac
EOF
stand_in "$work/bin/pkaction" <<'EOF'
#!/usr/bin/env bash
. "$FAKE/alive.sh"
lives polkitd.pids
EOF

for tree in a b; do
  mkdir -p "$work/$tree/scripts" "$work/$tree/standins/helper_tool"
  cp "$source_root/scripts/setup-test-env" "$work/$tree/scripts/"
  cp "$source_root/standins/helper_tool/com.velna.zep.installer.v2.policy.in" \
    "$work/$tree/standins/helper_tool/"
done

export FAKE="$fake" VELNA_TEST_ENV_ROOT="$sys" VELNA_TEST_ENV_LOCALES="en_US.UTF-8 nl_NL.UTF-8"
export PATH="$work/bin:$PATH"
state="$sys/var/lib/velna-test-env"
actions="$sys/usr/share/polkit-1/actions"
rule="$sys/etc/polkit-1/rules.d/10-velna-test-helper-tools.rules"

machine() {
  (cd "$sys" && find . -printf '%p %m\n' | sort)
  cat "$archive" "$locale_gen"
}
before="$(machine)"

# A run: a process of this test that lives until it is ended (its pid in
# `run`).
start_run() {
  sleep 600 </dev/null >/dev/null 2>&1 &
  run=$!
  runs+=("$run")
}

# setup <tree> <run pid, or "" for a set-up by hand> [--teardown]
setup() {
  local tree="$1" pid="$2"
  shift 2
  if [ -n "$pid" ]; then
    VELNA_TEST_ENV_PID="$pid" "$work/$tree/scripts/setup-test-env" "$@"
  else
    "$work/$tree/scripts/setup-test-env" "$@"
  fi
}

calls() { grep -c -- "$1" "$fake/calls" || true; }
has_locale() { grep -qxF "$1" "$archive"; }
lacks_locale() { ! has_locale "$1"; }
# A process that ended and waits to be reaped counts as gone.
lives() {
  local stat=""
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || true
  [ -n "$stat" ] && [[ "${stat##*) }" != [ZX]* ]]
}
gone() { ! lives "$1"; }
bus_pid() { cat "$fake/bus.pid"; }
polkitd_pid() { tail -n 1 "$fake/polkitd.pids"; }
action_of() { ls "$actions" | grep -c "^com.velna.zep.installer.v2.test-" || true; }
equal() { [ "$1" = "$2" ] || { diff <(echo "$1") <(echo "$2") >&2; return 1; }; }
# Nobody keeps the records' lock once a set-up has ended (a daemon it
# started would keep it for its whole life).
lock_free() { [ ! -e "$state/lock" ] || flock -n "$state/lock" true; }
ends_as_before() {
  check "$1: the machine is as it was" equal "$(machine)" "$before"
  check "$1: the bus it started is stopped" gone "$(bus_pid)"
  check "$1: the polkitd it started is stopped" gone "$(polkitd_pid)"
}

# --- two set-ups at once, from two trees -----------------------------------
start_run
first=$run
start_run
second=$run
setup a "$first" >"$work/a.out" 2>&1 &
a_setup=$!
setup b "$second" >"$work/b.out" 2>&1 &
b_setup=$!
check "the first set-up succeeds" wait "$a_setup"
check "the second set-up succeeds" wait "$b_setup"
cat "$work/a.out" "$work/b.out"
check "the missing locale is compiled once" equal "$(calls 'localedef -i nl_NL')" 1
check "the present locale is seen, whatever the listing's length" \
  equal "$(calls 'localedef -i en_US')" 0
check "one bus is started" equal "$(calls dbus-daemon)" 1
check "one polkitd is started" equal "$(calls polkitd)" 1
check "the missing user is made once" equal "$(calls 'useradd.*velnatest2')" 1
check "each tree has its action" equal "$(action_of)" 2
for tree in a b; do
  check "the action of tree $tree names its tool" equal "$(grep -lF \
    ">$work/$tree/build/test/standins/libexec/com.velna.zep.installer.v2</annotate>" \
    "$actions"/com.velna.zep.installer.v2.test-*.policy | wc -l)" 1
done
check "the actions' ids differ" equal \
  "$(grep -ho 'action id="[^"]*"' "$actions"/com.velna.zep.installer.v2.test-*.policy | sort -u | wc -l)" 2
check "the rule grants the trees' actions to the test user" \
  grep -qF 'action.id.indexOf("com.velna.zep.installer.v2.test-") == 0 && subject.user == "velnatest"' "$rule"
check "the lock is free after the set-ups" lock_free

setup a "$first" --teardown
check "the first teardown leaves the locale" has_locale nl_NL.utf8
check "the first teardown leaves the bus" lives "$(bus_pid)"
check "the first teardown leaves polkitd" lives "$(polkitd_pid)"
check "the first teardown leaves the bus's socket" test -e "$sys/run/dbus/system_bus_socket"
check "the first teardown leaves the rule" test -e "$rule"
check "the first teardown leaves the actions" equal "$(action_of)" 2
setup b "$second" --teardown
ends_as_before "the last teardown"
check "the present locale is never deleted" equal "$(calls 'delete-from-archive en_US')" 0
check "the lock is free after the teardowns" lock_free

# --- a run killed with SIGKILL: the next set-up tears down what it left ----
start_run
killed=$run
setup a "$killed"
killed_bus="$(bus_pid)"
killed_polkitd="$(polkitd_pid)"
kill -KILL "$killed"
wait "$killed" 2>/dev/null || true
start_run
next=$run
setup b "$next" >"$work/next.out" 2>&1
cat "$work/next.out"
check "the next set-up says it removed what the gone run left" \
  grep -q "removed what the set-ups of runs that are gone had started and written" "$work/next.out"
check "the gone run's bus is stopped" gone "$killed_bus"
check "the gone run's polkitd is stopped" gone "$killed_polkitd"
check "the gone run's tree's action is removed" equal "$(action_of)" 1
check "the next set-up starts its own bus" lives "$(bus_pid)"
check "the next set-up compiles the locale again" equal "$(calls 'localedef -i nl_NL')" 3
check "the next set-up's locale is there" has_locale nl_NL.utf8
setup b "$next" --teardown
ends_as_before "after the killed run, the last teardown"

# --- a set-up by hand beside a run, and a hand set-up whose tree is gone ---
setup a ""
start_run
setup b "$run"
setup a "" --teardown
check "a hand teardown leaves what a run uses" has_locale nl_NL.utf8
check "a hand teardown leaves the bus a run uses" lives "$(bus_pid)"
setup b "$run" --teardown
ends_as_before "after a hand set-up, the last teardown"

cp -r "$work/a" "$work/c"
setup c ""
rm -rf "$work/c"
setup b ""
check "a hand set-up whose tree is gone counts no more" equal "$(action_of)" 1
setup b "" --teardown
ends_as_before "after a tree that is gone, the last teardown"
# --- what the machine's administrator has taken over stays -----------------
# A locale that /etc/locale.gen asks for by the teardown.
setup a ""
sed -i 's/^# nl_NL.UTF-8 UTF-8$/nl_NL.UTF-8 UTF-8/' "$locale_gen"
setup a "" --teardown >"$work/configured.out"
cat "$work/configured.out"
check "a locale /etc/locale.gen asks for stays" has_locale nl_NL.utf8
check "the teardown says why it stays" \
  grep -qF "/etc/locale.gen asks for nl_NL.utf8: it stays" "$work/configured.out"
check "the records of a kept locale go" test ! -e "$state"
# The administrator's own undoing.
sed -i 's/^nl_NL.UTF-8 UTF-8$/# nl_NL.UTF-8 UTF-8/' "$locale_gen"
localedef --delete-from-archive nl_NL.utf8
ends_as_before "after a locale the administrator asked for"

# An archive made again (locale-gen) since the set-up compiled the locale.
setup a ""
cp "$archive" "$work/archive.again"
rm "$archive"
mv "$work/archive.again" "$archive"
deletions="$(calls 'delete-from-archive nl_NL')"
setup a "" --teardown >"$work/again.out"
cat "$work/again.out"
check "a locale in an archive made again stays" has_locale nl_NL.utf8
check "no locale is deleted from an archive made again" \
  equal "$(calls 'delete-from-archive nl_NL')" "$deletions"
check "the teardown says why the locale stays" \
  grep -qF "the locale archive has changed since the set-up compiled nl_NL.utf8: it stays" \
  "$work/again.out"
localedef --delete-from-archive nl_NL.utf8
ends_as_before "after an archive made again"

# The system's own bus has made its socket at the path while the set-up's
# bus runs: the socket is the system's, and the set-up's bus must not end
# the way that removes it.
setup a ""
set_up_bus="$(bus_pid)"
set_up_polkitd="$(polkitd_pid)"
socket="$sys/run/dbus/system_bus_socket"
rm "$socket"
echo "the system's bus" >"$socket"
setup a "" --teardown >"$work/bus.out"
cat "$work/bus.out"
check "the system bus's socket stays" grep -qx "the system's bus" "$socket"
check "the set-up's bus is stopped all the same" gone "$set_up_bus"
check "the set-up's polkitd is stopped" gone "$set_up_polkitd"
check "the records go" test ! -e "$state"
# The system's bus ends.
rm "$socket"
rmdir "$sys/run/dbus"
ends_as_before "after the system's bus took the socket"

check "the test's fake daemons are all stopped" \
  equal "$(for pid in $(cat "$fake"/*.pids); do lives "$pid" && echo "$pid"; done)" ""

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
