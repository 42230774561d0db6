#!/usr/bin/env bash
# Writes the generated seeds: rich-text blobs for the typedstream target,
# random bytes for corpus_views, and databases for the chatdb and contacts targets, cut down to the tables the
# readers query and to 512-byte pages so that a seed stays small for the
# fuzzer to mutate. Needs a normal build (build/tools/kf-gen-sample) and the
# sqlite3 command.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build/tools/kf-gen-sample --db "$work/chat.db" --addressbook "$work/ab.abcddb" \
  --messages 16 --contacts 3 --seed 3 >/dev/null

# Three archives as the generator writes them, one with a two-byte length.
sqlite3 "$work/chat.db" "SELECT writefile('fuzz/seeds/typedstream/generated-' || ROWID, attributedBody)
                         FROM message WHERE attributedBody IS NOT NULL
                         ORDER BY length(text) > 127 DESC, ROWID LIMIT 3;" >/dev/null

# keep DB TABLE...: drops every other table, index and trigger.
keep() {
  local db=$1; shift
  local list
  list=$(printf "'%s'," "$@"); list=${list%,}
  sqlite3 "$db" "SELECT 'DROP ' || type || ' IF EXISTS \"' || name || '\";' FROM sqlite_master
                 WHERE name NOT LIKE 'sqlite_%' AND NOT (type = 'table' AND name IN ($list))
                 ORDER BY type = 'table';" > "$work/drop.sql"
  sqlite3 "$db" < "$work/drop.sql"
}
pack() { sqlite3 "$1" "PRAGMA journal_mode=DELETE; PRAGMA page_size=512; VACUUM;" >/dev/null; }

keep "$work/chat.db" chat handle chat_handle_join chat_message_join message
# The generator's one very long message alone would make the seed ten times larger.
sqlite3 "$work/chat.db" "DELETE FROM message WHERE length(attributedBody) > 4096;"
pack "$work/chat.db"
cp "$work/chat.db" fuzz/seeds/chatdb/generated
# The real database is in write-ahead-log mode, which its header says.
sqlite3 "$work/chat.db" "PRAGMA journal_mode=WAL;" >/dev/null
cp "$work/chat.db" fuzz/seeds/chatdb/generated-wal-mode

keep "$work/ab.abcddb" ZABCDRECORD ZABCDPHONENUMBER ZABCDEMAILADDRESS
pack "$work/ab.abcddb"
cp "$work/ab.abcddb" fuzz/seeds/contacts/generated
# Every input decodes to chats, so random bytes of a few sizes give the views
# target texts of every kind, long ones included, from the start.
mkdir -p fuzz/seeds/corpus_views
for n in 256 1024 4096 12000; do
  sqlite3 :memory: "SELECT writefile('fuzz/seeds/corpus_views/random-$n', randomblob($n));" >/dev/null
done

ls -l fuzz/seeds/corpus_views fuzz/seeds/typedstream fuzz/seeds/chatdb fuzz/seeds/contacts
