#!/usr/bin/env bash
# Extraction benchmark: `keelfold --headless --no-distill` on a database
# against the floor, the sqlite3 shell copying the same files and running the
# same checkpoint and the queries that read what keelfold reads (see
# KF_BENCH_FLOOR).
#
# Usage: extract_bench.sh [DATABASE [ADDRESS-BOOK-FOLDER]]
#   Without a DATABASE, a 1,000,000-message sample is generated once and
#   reused. With one (a database made by another generator, say), that file is
#   measured the same way; HOME then points at a scratch home whose address
#   book folder is ADDRESS-BOOK-FOLDER when given, and the check compares
#   keelfold's chat and message counts with the database's own.
#
# Environment (all optional):
#   KEELFOLD           the keelfold executable   (default: <repo>/build/entry/keelfold)
#   KF_GEN_SAMPLE      the generator             (default: <repo>/build/tools/kf-gen-sample)
#   KF_BENCH_DIR       where the sample lives    (default: /var/tmp/keelfold-bench; reused when present)
#   KF_BENCH_RUNS      timed runs of each        (default: 5)
#   KF_BENCH_MESSAGES  size of the sample        (default: 1000000)
#   KF_BENCH_SEED      seed of the sample        (default: 1)
#   KF_BENCH_BODY_ONLY the generator's --body-only chance: texts kept only in
#                      attributedBody, as current macOS does (default: the
#                      generator's own; 0.45 gives about 40% of all messages)
#   KF_BENCH_CORE      the core both are pinned to (default: 1, or 0 on a one-core machine)
#   KF_BENCH_FLOOR     the statements the floor runs (default: reference):
#                      reference  every message with its chat, handle, text and
#                                 rich text in date order, as one query
#                      keelfold   the statements keelfold itself runs (the same
#                                 rows in stored order, handles and date ranks apart)
#
# The machine may be shared and noisy: read the medians and the ratio, not
# single runs. Without a keelfold executable only the floor is timed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
keelfold=${KEELFOLD:-$repo/build/entry/keelfold}
gen=${KF_GEN_SAMPLE:-$repo/build/tools/kf-gen-sample}
dir=${KF_BENCH_DIR:-/var/tmp/keelfold-bench}
runs=${KF_BENCH_RUNS:-5}
messages=${KF_BENCH_MESSAGES:-1000000}
seed=${KF_BENCH_SEED:-1}
body_only=${KF_BENCH_BODY_ONLY:-}
floor_kind=${KF_BENCH_FLOOR:-reference}
if [[ $(nproc) -ge 2 ]]; then core=${KF_BENCH_CORE:-1}; else core=${KF_BENCH_CORE:-0}; fi

given_db=${1:-}
given_book=${2:-}
tmp=${TMPDIR:-/tmp}
# Each kind of sample has a folder of its own, so that switching does not regenerate.
suffix=${body_only:+-body-$body_only}
home=$dir/home$suffix
db=$home/Library/Messages/chat.db
stamp=$dir/sample$suffix.txt

die() { echo "extract_bench: $*" >&2; exit 1; }

need() {   # need COMMAND DEBIAN-PACKAGE
    command -v "$1" >/dev/null 2>&1 || die "$1 not found (Debian package: $2)"
}
need sqlite3 sqlite3
need taskset util-linux
[[ -x /usr/bin/time ]] || die "/usr/bin/time not found (Debian package: time)"
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "KF_BENCH_RUNS must be a positive number"
[[ $floor_kind == reference || $floor_kind == keelfold ]] || die "KF_BENCH_FLOOR must be reference or keelfold"

now_ns() { date +%s%N; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.2f", ns / 1e9 }'; }
megabytes() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }
median() {   # median of the numbers given as arguments
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
        if (NR % 2) print v[(NR + 1) / 2]; else printf "%.0f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

scratch=$(mktemp -d "$tmp/kf-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# ---- the database: given, or a sample generated once ------------------------

use_sample() {   # generates the sample unless a matching one is there; sets expected
    # A rebuilt generator may write other data: its checksum is part of the key.
    local generator=none params summary t0 t1
    [[ -x $gen ]] && generator=$(sha1sum < "$gen" | cut -c1-12)
    params="messages=$messages seed=$seed wal=1${body_only:+ body-only=$body_only} generator=$generator"
    if [[ -f $stamp && -f $db ]] && { [[ $(head -n 1 "$stamp") == "$params" ]] ||
            { [[ $generator == none ]] &&
              [[ $(head -n 1 "$stamp") == "messages=$messages seed=$seed wal=1${body_only:+ body-only=$body_only} generator="* ]]; }; }; then
        echo "sample: reusing $home ($(head -n 1 "$stamp"))"
    else
        [[ -x $gen ]] || die "generator not found at $gen (build the kf-gen-sample target, or set KF_GEN_SAMPLE)"
        mkdir -p "$dir"
        rm -rf "$home" "$stamp"
        echo "sample: generating $messages messages into $home ..."
        t0=$(now_ns)
        summary=$("$gen" --home "$home" --messages "$messages" --seed "$seed" --wal ${body_only:+--body-only "$body_only"})
        t1=$(now_ns)
        { echo "$params"; echo "$summary"; echo "generated in $(seconds $((t1 - t0))) s"; } > "$stamp"
    fi
    sed -n '2,3p' "$stamp" | sed 's/^/  /'
    # The generator's summary says what a correct extraction reports.
    expected=$(sed -n 2p "$stamp" | sed -E 's/.*: ([0-9]+) messages in ([0-9]+) of [0-9]+ chats.*; ([0-9]+) texts only in attributedBody.*/  \2 chats, \1 messages, \3 texts recovered from attributedBody/')
}

use_given() {   # a scratch home around the given database; sets expected
    [[ -f $given_db ]] || die "no database at $given_db"
    [[ -z $given_book || -d $given_book ]] || die "no address-book folder at $given_book"
    db=$(readlink -f "$given_db")
    home=$scratch/home
    mkdir -p "$home/Library/Application Support"
    if [[ -n $given_book ]]; then
        ln -s "$(readlink -f "$given_book")" "$home/Library/Application Support/AddressBook"
    fi
    echo "database: $db${given_book:+ (address books: $given_book)}"
    # What a correct extraction reports of chats and messages: the join rows
    # whose chat and message exist, and the chats among them.
    expected="  $(sqlite3 -readonly "$db" "SELECT COUNT(DISTINCT cmj.chat_id) || ' chats, ' || COUNT(*) || ' messages'
        FROM chat_message_join cmj JOIN chat c ON c.ROWID = cmj.chat_id JOIN message m ON m.ROWID = cmj.message_id")"
}

if [[ -n $given_db ]]; then use_given; else use_sample; fi
size=$(stat -c %s "$db")
wal=0
[[ -f $db-wal ]] && wal=$(stat -c %s "$db-wal")
echo "  chat.db $(megabytes "$size") MB, -wal $(megabytes "$wal") MB"

# ---- the floor: copy, checkpoint, the queries, remove ----------------------

queries=$scratch/queries.sql
if [[ $floor_kind == reference ]]; then
# What keelfold needs, read the plain way: the messages in date order, each
# with its handle joined.
cat > "$queries" <<'SQL'
PRAGMA wal_checkpoint(TRUNCATE);
SELECT c.ROWID, c.chat_identifier, c.display_name, c.style
FROM chat c;
SELECT chj.chat_id, h.id FROM chat_handle_join chj
JOIN handle h ON h.ROWID = chj.handle_id ORDER BY h.id;
SELECT associated_message_guid FROM message WHERE associated_message_guid IS NOT NULL;
SELECT cmj.chat_id, m.date, m.is_from_me, m.text, m.attributedBody,
       m.associated_message_type, m.cache_has_attachments,
       m.item_type, h.id, m.guid, m.associated_message_guid
FROM message m
JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
LEFT JOIN handle h ON h.ROWID = m.handle_id
ORDER BY m.date;
SQL
else
# As messages/ChatDB.cpp runs them, in its order.
cat > "$queries" <<'SQL'
PRAGMA wal_checkpoint(TRUNCATE);
SELECT name FROM sqlite_master WHERE type = 'table';
SELECT c.ROWID, c.chat_identifier, c.display_name, c.style
FROM chat c;
SELECT chj.chat_id, h.id FROM chat_handle_join chj
JOIN handle h ON h.ROWID = chj.handle_id ORDER BY h.id;
SELECT chat_id, COUNT(*) FROM chat_message_join GROUP BY chat_id;
SELECT associated_message_guid FROM message WHERE associated_message_guid IS NOT NULL;
SELECT ROWID, id FROM handle;
SELECT ROWID FROM message ORDER BY date;
SELECT cmj.chat_id, m.date, m.is_from_me, m.text, m.attributedBody,
       m.associated_message_type, m.cache_has_attachments,
       m.item_type, m.handle_id, m.guid, m.associated_message_guid, m.ROWID
FROM message m
CROSS JOIN chat_message_join cmj ON cmj.message_id = m.ROWID;
SELECT MAX(ROWID) FROM message;
SQL
fi

floor_script='
set -e
work=$(mktemp -d "$TMP/kf-floor-XXXXXX")
cp "$DB" "$work/chat.db"
for suffix in -wal -shm; do
    if [ -e "$DB$suffix" ]; then cp "$DB$suffix" "$work/chat.db$suffix"; fi
done
sqlite3 "$work/chat.db" < "$QUERIES" > /dev/null
rm -rf "$work"
'

floor_once() {   # prints "nanoseconds cpu-seconds"
    local t0 t1
    t0=$(now_ns)
    DB=$db QUERIES=$queries TMP=$tmp taskset -c "$core" /usr/bin/time -f '%U %S' -o "$scratch/floor-time.txt" \
        bash -c "$floor_script"
    t1=$(now_ns)
    echo "$((t1 - t0)) $(awk '{ printf "%.2f", $1 + $2 }' "$scratch/floor-time.txt")"
}

# ---- keelfold ---------------------------------------------------------------

have_keelfold=1
if [[ -x $keelfold ]]; then
    keelfold=$(readlink -f "$keelfold")   # it runs from a scratch folder
else
    have_keelfold=0
    echo "keelfold: not found at $keelfold (set KEELFOLD); timing the sqlite3 floor only"
fi

keelfold_once() {   # prints "nanoseconds peak-kilobytes cpu-seconds"
    local t0 t1 rc=0
    t0=$(now_ns)
    (cd "$scratch" && HOME=$home XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config \
        taskset -c "$core" /usr/bin/time -v -o "$scratch/time.txt" \
        "$keelfold" --headless --no-distill "$db" > "$scratch/out.txt" 2> "$scratch/err.txt") || rc=$?
    t1=$(now_ns)
    if [[ $rc -ne 0 ]]; then
        echo "extract_bench: keelfold failed with status $rc:" >&2
        cat "$scratch/err.txt" >&2
        exit 1
    fi
    echo "$((t1 - t0)) $(awk -F': ' '/Maximum resident set size/ { kb = $2 }
        /User time/ { cpu += $2 } /System time/ { cpu += $2 } END { printf "%d %.2f", kb, cpu }' "$scratch/time.txt")"
}

# ---- runs -------------------------------------------------------------------

echo "runs: $runs of each, alternating, pinned to core $core (one untimed warm-up each); floor: $floor_kind statements"
floor_once > /dev/null
if [[ $have_keelfold == 1 ]]; then
    keelfold_once > /dev/null || exit 1
    said=$(grep -E '^  [0-9]+ chats, ' "$scratch/out.txt" | head -n 1 || true)
fi

# Processor time (user and system, from /usr/bin/time) swings less than
# wall time where other work shares the core; both are printed.
floor_ns=() floor_cpu=() keel_ns=() keel_kb=() keel_cpu=()
for ((i = 1; i <= runs; i++)); do
    read -r f fc <<< "$(floor_once)"
    floor_ns+=("$f")
    floor_cpu+=("$fc")
    line="  run $i: sqlite3 $(seconds "$f") s (cpu $fc s)"
    if [[ $have_keelfold == 1 ]]; then
        result=$(keelfold_once)
        read -r k kb kc <<< "$result"
        keel_ns+=("$k")
        keel_kb+=("$kb")
        keel_cpu+=("$kc")
        line+="   keelfold $(seconds "$k") s (cpu $kc s), peak $((kb / 1024)) MB"
    fi
    echo "$line"
done

median_real() {   # median of decimal numbers, to two places
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
        if (NR % 2) printf "%.2f\n", v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
floor_median=$(median "${floor_ns[@]}")
floor_cpu_median=$(median_real "${floor_cpu[@]}")
echo "sqlite3 floor median:  $(seconds "$floor_median") s (cpu $floor_cpu_median s)"
if [[ $have_keelfold == 1 ]]; then
    keel_median=$(median "${keel_ns[@]}")
    keel_cpu_median=$(median_real "${keel_cpu[@]}")
    peak=$(printf '%s\n' "${keel_kb[@]}" | sort -n | tail -n 1)
    echo "keelfold median:       $(seconds "$keel_median") s (cpu $keel_cpu_median s)"
    echo "ratio keelfold/floor:  $(awk -v k="$keel_median" -v f="$floor_median" 'BEGIN { printf "%.2f", k / f }')" \
         "(cpu $(awk -v k="$keel_cpu_median" -v f="$floor_cpu_median" 'BEGIN { printf "%.2f", k / f }'))"
    echo "keelfold peak RSS:     $((peak / 1024)) MB (largest of the runs)"
    # For a given database the recovered texts are not known beforehand.
    [[ -n $given_db ]] && said=${said%, [0-9]* texts recovered*}
    if [[ $said == "$expected" ]]; then
        echo "check: keelfold reports what the generator wrote:$said"
    else
        echo "check: MISMATCH"
        echo "  keelfold printed: ${said:-nothing}"
        echo "  generator wrote:  $expected"
        exit 1
    fi
fi
