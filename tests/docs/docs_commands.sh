#!/bin/bash
# Runs every command a documentation page shows, so that none drifts from the tool: the lines of its code
# blocks that start with a program a user would type (build/bin/rig, sigrok-cli, stm32flash, curl, ...).
# A command that needs a serial adapter runs against the pty of `rig sim --pty`; one that runs until
# Ctrl-C is started, watched until it works, and interrupted. Where the run differs from the page
# (a shorter --duration, fewer lines, a free port), the log says so on a "run as" line. A command this
# script cannot run here says why, and one it does not know fails the test, so a new command comes with
# a way to run it.
#
# Usage: docs_commands.sh PAGE.md    Environment: RIG (the rig tool), SOURCE_DIR (the checkout), KEL_ELF.
set -u

page=$1
name=${page#"$SOURCE_DIR"/}
work=$(mktemp -d /tmp/rig-docs-XXXXXX)
failures=0
background=()  # pids of what this script started

cleanup() {
    for pid in "${background[@]}"; do
        kill -INT "$pid" 2>/dev/null
    done
    for pid in "${background[@]}"; do
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

# The commands name their inputs relative to the checkout's top folder; they write into a scratch one.
ln -s "$SOURCE_DIR/sim" "$work/sim"
ln -s "$SOURCE_DIR/host" "$work/host"
mkdir -p "$work/docs" && cp -r "$SOURCE_DIR/docs/examples" "$work/docs/"  # a copy: commands may write there
mkdir -p "$work/build/bin"
ln -s "$(dirname "$KEL_ELF")" "$work/build/firmware"
ln -s "$RIG" "$work/build/bin/rig"
cd "$work" || exit 1
[ -x "$RIG" ] || { echo "no rig tool at $RIG: make test builds it (make host)"; exit 1; }

fail() {
    echo "FAIL $name:$line: $*"
    failures=$((failures + 1))
}
note() { echo "  run as: $*"; }

# Waits until FILE holds PATTERN at least COUNT times (default 1), for up to SECONDS (default 60).
wait_for() {
    local file=$1 pattern=$2 count=${3:-1} seconds=${4:-60}
    for ((i = 0; i < seconds * 10; i++)); do
        [ "$(grep -c -- "$pattern" "$file" 2>/dev/null)" -ge "$count" ] && return 0
        sleep 0.1
    done
    return 1
}

# --- the emulated board behind a pty, for every command that names a serial port ----------------------
pty=""
sim_pid=""
sessions=0
sim_out=""
sim_err=""

start_pty() {  # ARGS: the rig sim --pty command line, without the trailing '&'
    stop_pty
    # Files of its own: the shell opens them in the child, after this function has gone on.
    sessions=$((sessions + 1))
    sim_out="$work/sim_pty_$sessions.out"
    sim_err="$work/sim_pty_$sessions.err"
    sh -c "exec $1" >"$sim_out" 2>"$sim_err" &
    sim_pid=$!
    background+=("$sim_pid")
    if ! wait_for "$sim_out" '^pty: /' 1 60; then
        fail "rig sim --pty printed no 'pty:' line: $(cat "$sim_err")"
        return 1
    fi
    pty=$(sed -n 's/^pty: //p' "$sim_out" | head -1)
}

stop_pty() {
    if [ -n "$sim_pid" ]; then
        kill -INT "$sim_pid" 2>/dev/null
        wait "$sim_pid" 2>/dev/null
    fi
    sim_pid=""
    pty=""
}

need_pty() {
    [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null && return 0
    start_pty "build/bin/rig sim --pty" || return 1
    note "against the pty of 'build/bin/rig sim --pty' ($pty)"
}

# The ports a page names stand for the board's: a real adapter's or the emulated one's.
with_pty() {
    sed -e "s#/dev/serial/by-id/[^ ]*#$pty#g" -e "s#/dev/ttyUSB0#$pty#g" -e "s#/dev/pts/N#$pty#g" \
        -e "s#<pid>#$sim_pid#g" <<<"$1"
}

names_a_port() { grep -qE '/dev/ttyUSB0|/dev/serial/by-id/|/dev/pts/N|<pid>' <<<"$1"; }

# --- the dashboard of a served run, for the curl lines ---------------------------------------------------
web_port=""
need_web() {
    [ -n "$web_port" ] && return 0
    sh -c "exec build/bin/rig sim --web 127.0.0.1:0 --no-plot --out web_run" >"$work/web.out" 2>&1 &
    background+=($!)
    wait_for "$work/web.out" '^web: http' 1 30 || { fail "no dashboard for the curl lines"; return 1; }
    web_port=$(sed -n 's#^web: http://127.0.0.1:\([0-9]*\)/.*#\1#p' "$work/web.out")
    wait_for "$work/web.out" '^t_s=' 1 60  # past the boot: lines flow
    note "against 'build/bin/rig sim --web 127.0.0.1:0' on port $web_port"
}

# --- running one command -----------------------------------------------------------------------------
out="$work/command.out"

# Runs CMD through sh for at most SECONDS; an exit code that is not 0 fails, with what it printed.
run_to_end() {
    local cmd=$1 seconds=${2:-120}
    timeout -s INT -k 10 "$seconds" sh -c "$cmd" >"$out" 2>&1
    local rc=$?
    [ $rc -eq 0 ] || fail "exit $rc: $cmd"$'\n'"$(tail -20 "$out")"
    return $rc
}

# Starts CMD, waits for READY in its output, interrupts it and expects it to end well after Ctrl-C.
run_until_ready() {
    local cmd=$1 ready=$2
    # Emptied here: the child's own redirect comes after this shell has gone on, and the previous
    # command's ready line must not count (a Ctrl-C sent before the program has its handler is lost:
    # a background job of a script starts with SIGINT ignored).
    : >"$out"
    sh -c "exec $cmd" >"$out" 2>&1 &
    local pid=$!
    wait_for "$out" "$ready" 1 90 || fail "'$ready' never came: $cmd"$'\n'"$(tail -20 "$out")"
    kill -INT "$pid" 2>/dev/null
    wait "$pid"
    local rc=$?
    [ $rc -eq 0 ] || [ $rc -eq 130 ] || fail "exit $rc after Ctrl-C: $cmd"$'\n'"$(tail -20 "$out")"
    grep -q '^summary: ' "$out" || fail "no summary after Ctrl-C: $cmd"
}

# A shorter run where the page's is long: at most 2 s of rig time after the release.
short_duration() {
    local cmd=$1
    if grep -q -- '--scenario' <<<"$cmd"; then
        echo "$cmd"  # a scenario's events must lie inside the run: as written
    elif grep -qE -- '--duration ([3-9]|[1-9][0-9])' <<<"$cmd"; then
        sed -E 's/--duration [0-9.]+/--duration 2/' <<<"$cmd"
    elif ! grep -q -- '--duration' <<<"$cmd"; then
        echo "$cmd --duration 2"
    else
        echo "$cmd"
    fi
}

# The same sweep plan with 0.5 s runs and the first two values of each axis: 4 runs, not 36.
small_plan() {
    sed -E -e 's/"duration_s": *[0-9.]+/"duration_s": 0.5/' \
        -e 's/\[([^],[]*), *([^],[]*)(, *[^]]*)?\]/[\1, \2]/g' "$SOURCE_DIR/$1" >"$(basename "$1")"
}

gdb_lines=()
run_command() {
    local cmd=$1 ran=$1
    case "$cmd" in
    make*)
        case "$cmd" in
        "make test"* | "make run"* | "make fresh-check"*) echo "  not run here: CI runs it (.ci/run)" ;;
        "make bench"* | "make reliability"*) echo "  not run here: a measurement of minutes, run by hand" ;;
        *) echo "  not run here: it builds in the checkout, as make test does" ;;
        esac
        return
        ;;
    "sudo apt-get install "*)
        local package=${cmd##* }
        grep -qE "^[[:space:]]*$package([[:space:]]|$)" "$SOURCE_DIR/scripts/bootstrap" ||
            fail "$package is not in scripts/bootstrap's lists"
        echo "  not run here: $package is in scripts/bootstrap's lists"
        return
        ;;
    pulseview* | st-flash* | openocd*)
        echo "  not run here: ${cmd%% *} needs a desktop or an ST-Link probe, neither of which CI has"
        return
        ;;
    *"[--"*)
        # A synopsis: every option it names must be one the command takes.
        local sub help
        sub=$(awk '{print $2}' <<<"$cmd")
        help=$(build/bin/rig "$sub" --help 2>&1)
        for option in $(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$cmd" | sort -u); do
            grep -qw -- "$option" <<<"$help" || fail "'rig $sub' has no option $option"
        done
        echo "  a synopsis: its options checked against 'rig $sub --help'"
        return
        ;;
    "build/bin/rig sim "*"--pty"*"&")
        ran=${cmd%&}
        grep -q -- '--gdb ' <<<"$ran" && ran=$(sed -E 's/--gdb [0-9.:a-z]+/--gdb 127.0.0.1:0/' <<<"$ran")
        [ "$ran" != "${cmd%&}" ] && note "$ran &"
        start_pty "$ran"
        grep -q -- '--gdb-wait' <<<"$ran" || wait_for "$sim_err" 'ready after' 1 60 ||
            fail "the session never became ready: $(cat "$sim_err")"
        return
        ;;
    gdb-multiarch*)
        # The (gdb) lines that follow are its session: run in batch, with "$" sent to the pty meanwhile.
        gdb_cmd=$cmd
        return
        ;;
    esac

    if names_a_port "$cmd"; then
        need_pty || return
        ran=$(with_pty "$cmd")
    fi
    case "$ran" in
    *"--web "*)
        ran=$(sed -E 's/--web [0-9.:a-z]+/--web 127.0.0.1:0/' <<<"$ran")
        note "$ran  (a free port; interrupted once it serves)"
        run_until_ready "$ran" '^t_s='
        return
        ;;
    "build/bin/rig monitor"*)
        if ! grep -q -- '--port' <<<"$ran"; then
            # --port auto: the only adapter; without one (as in CI) it says so and names what to do.
            ran="$ran --count 20 --boot-wait 1 --timeout 0.2"
            note "$ran"
            timeout -s INT -k 5 20 sh -c "$ran" >"$out" 2>&1
            local rc=$?
            [ $rc -eq 0 ] || grep -q -e 'no serial port found' -e 'could be the rig' "$out" ||
                fail "exit $rc: $ran"$'\n'"$(tail -5 "$out")"
            return
        fi
        if grep -qE -- '--count ([2-9][0-9]|[1-9][0-9]{2,})' <<<"$ran"; then
            ran=$(sed -E 's/--count [0-9]+/--count 20/' <<<"$ran")
        elif ! grep -q -- '--count' <<<"$ran"; then
            ran="$ran --count 20"
        fi
        ;;
    "build/bin/rig flash"*"--monitor"*)
        grep -q -- '--count' <<<"$ran" || ran="$ran --count 20"
        ;;
    "build/bin/rig sim "*)
        ran=$(short_duration "$ran")
        ;;
    "build/bin/rig tune "*)
        # A tune takes minutes: two candidates of one short release run each, the page's options else.
        grep -q -- '--scenario' <<<"$ran" || ran="$ran --scenario none"
        ran="$ran --budget 2 --seeds 1 --duration 3 --jobs 2"
        ;;
    "build/bin/rig fit "*)
        # A fit takes minutes (the quick search is about 190 simulations, seven minutes of CPU), so a page
        # runs one, of the least search the fit accepts (its --budget, about 50 simulations).
        # A recording too short to fit (the 20 lines a page's monitor run leaves here) must be refused
        # in words; the worked example's fitted rig then stands in for its result, for the commands
        # that read it.
        local csv fit_out
        csv=$(awk '{print $3}' <<<"$ran")
        fit_out=$(sed -n 's/.*--out \([^ ]*\).*/\1/p' <<<"$ran")
        if [ "$(cat "$csv" 2>/dev/null | wc -l)" -lt 1000 ]; then
            note "a stand-in recording of $(($(wc -l <"$csv") - 1)) lines: refused, and the worked example's fitted rig stands in for $fit_out/rig.json"
            if sh -c "$ran" >"$out" 2>&1; then
                fail "a recording of $(($(wc -l <"$csv") - 1)) lines was fitted: $ran"
            elif ! grep -q "is too short to fit" "$out"; then
                fail "no clear refusal of a short recording: $ran"$'\n'"$(tail -5 "$out")"
            fi
            mkdir -p "$fit_out" && cp docs/examples/own_rig/fitted_rig.json "$fit_out/rig.json"
            return
        fi
        ran="$ran --budget 50 --jobs 2"
        note "$ran"
        run_to_end "$ran" 600
        return
        ;;
    "build/bin/rig sweep "*"--collect"*) ;;
    "build/bin/rig sweep "*)
        local plan
        plan=$(awk '{print $3}' <<<"$ran")
        small_plan "$plan"
        ran=$(sed "s#$plan#$(basename "$plan")#" <<<"$ran")
        grep -q -- '--emit-jobs' <<<"$ran" || ran="$ran --jobs 2"
        ;;
    "build/bin/rig ports"*)
        timeout -s INT 20 sh -c "$ran" >"$out" 2>&1
        local rc=$?
        [ $rc -eq 0 ] || grep -q 'no serial port found' "$out" || fail "exit $rc: $ran"
        return
        ;;
    "parallel "*"--sshloginfile nodes"*)
        echo ":" >nodes  # ':' is this machine, reached without ssh
        note "$ran  (with a nodes file of ':', this machine)"
        ;;
    curl*)
        need_web || return
        ran=${ran//127.0.0.1:8080/127.0.0.1:$web_port}
        if grep -q -- ' -N ' <<<"$ran"; then
            ran=${ran/curl -N/curl -N --max-time 2}
            note "$ran"
            timeout 10 sh -c "$ran" >"$out" 2>&1
            grep -q '^data: {"t_s"' "$out" || fail "no telemetry on the stream: $ran"$'\n'"$(head -c 600 "$out")"
            return
        fi
        ;;
    stm32flash*)
        # The ROM bootloader must own the line, and a pty cannot do its 8E1.
        grep -q -- '-m 8n1' <<<"$ran" || ran=${ran/stm32flash/stm32flash -m 8n1}
        ran=${ran/ IMAGE / build/firmware/kel.bin }  # the placeholder of the command rig flash runs
        if [ "$bootloader_asked" != yes ]; then
            local entered
            entered=$(grep -c 'bootloader entered' "$sim_err")
            printf '>' >"$pty"
            wait_for "$sim_err" 'bootloader entered' $((entered + 1)) 30
            note "printf '>' > $pty; $ran"
        fi
        bootloader_asked=no
        ;;
    "printf '>'"*)
        local entered
        entered=$(grep -c 'bootloader entered' "$sim_err")
        [ "$ran" != "$cmd" ] && note "$ran"
        run_to_end "$ran" 10
        wait_for "$sim_err" 'bootloader entered' $((entered + 1)) 30 || fail "no bootloader entry after '>'"
        bootloader_asked=yes
        return
        ;;
    "kill -USR"*)
        local resets
        resets=$(grep -c 'rig sim: reset' "$sim_err")
        note "$ran"
        run_to_end "$ran" 10
        wait_for "$sim_err" 'rig sim: reset' $((resets + 1)) 30 || fail "no reset after $ran"
        return
        ;;
    sigrok-cli* | parallel* | printf* | "build/bin/rig "*) ;;
    *)
        fail "no way to run this command here: add it to tests/docs/docs_commands.sh"
        return
        ;;
    esac
    [ "$ran" != "$cmd" ] && note "$ran"
    run_to_end "$ran" 180
    if [ "${ran%% *}" = sigrok-cli ] && [ ! -s "$out" ]; then fail "sigrok-cli decoded nothing: $ran"; fi
}

# gdb-multiarch in batch with the page's (gdb) lines, against the session started with --gdb.
run_gdb() {
    local address
    wait_for "$sim_out" '^gdb: ' 1 30 || { fail "the session printed no 'gdb:' line"; return; }
    address=$(sed -n 's/^gdb: //p' "$sim_out")
    local args=()
    for l in "${gdb_lines[@]}"; do
        l=${l//127.0.0.1:3333/$address}
        args+=(-ex "$l")
    done
    note "${gdb_cmd} -batch -ex ... (the (gdb) lines, target $address), '\$' sent to $pty every 0.5 s"
    (while kill -0 "$sim_pid" 2>/dev/null; do
        printf '$' >"$pty" 2>/dev/null
        sleep 0.5
    done) &
    local feeder=$!
    timeout -s INT -k 10 120 $gdb_cmd -batch -nx "${args[@]}" >"$out" 2>&1
    local rc=$?
    kill "$feeder" 2>/dev/null
    wait "$feeder" 2>/dev/null
    [ $rc -eq 0 ] || fail "gdb exit $rc"$'\n'"$(tail -20 "$out")"
    grep -q 'Breakpoint 1, pid_SingleAxis' "$out" || fail "gdb never stopped in pid_SingleAxis"$'\n'"$(tail -20 "$out")"
    gdb_cmd=""
    gdb_lines=()
}

# --- the page's code blocks ------------------------------------------------------------------------------
# Each command as "LINE<TAB>TEXT", a blank record between blocks; the continuation lines of a synopsis
# (beginning with '[') are joined to it; a comment after the command (two spaces or more, then '#') is
# dropped.
extract() {
    awk '
        function flush() { if (cmd != "") print start "\t" cmd; cmd = "" }
        /^```/ { fence = !fence; flush(); print ""; next }
        {
            code = fence || /^    /
            if (!code) { flush(); if (last_code) print ""; last_code = 0; next }
            last_code = 1
            text = $0
            sub(/^ +/, "", text)
            if (text ~ /^\[/ && cmd != "") { cmd = cmd " " text; next }
            flush()
            sub(/[ \t][ \t]+#.*$/, "", text)
            sub(/[ \t]+$/, "", text)
            if (text ~ /^(build\/bin\/rig|make|sigrok-cli|stm32flash|printf|curl|parallel|gdb-multiarch|kill|pulseview|st-flash|openocd|sudo) ?/ || text ~ /^\(gdb\) /) {
                start = NR; cmd = text
            }
        }
        END { flush() }
    ' "$page"
}

bootloader_asked=no
gdb_cmd=""
while IFS=$'\t' read -r line text; do
    if [ -z "$line" ]; then  # the end of a block: a gdb session in it runs now
        [ -n "$gdb_cmd" ] && run_gdb
        continue
    fi
    echo "$name:$line: \$ $text"
    if [[ "$text" == "(gdb) "* ]]; then
        gdb_lines+=("${text#(gdb) }")
        continue
    fi
    run_command "$text"
done < <(extract)
[ -n "$gdb_cmd" ] && run_gdb

if [ $failures -gt 0 ]; then
    echo "$failures of the commands in $name failed"
    exit 1
fi
echo "every command in $name ran"
