#!/usr/bin/env bash
# Writes the generated seeds: rich-text blobs for the typedstream target,
# random bytes for corpus_views and server_requests, the model server's and
# the web service's replies, and databases for the chatdb, contacts and backup
# targets, cut down to the tables the readers query and to 512-byte pages so
# that a seed stays small for the fuzzer to mutate. Needs a normal build (build/tools/kf-gen-sample) and the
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

# The model server's replies: a byte choosing the reply (0 the model list,
# 1 a download line, 2 a generation), then what the target reads for it.
r=fuzz/seeds/ollama_replies
mkdir -p "$r"
{ printf '\000\011\000gemma3:4b'; printf '%s' '{"models":[{"name":"gemma3:4b","size":3338801804,"details":{"family":"gemma3"}},{"name":"llama3:8b"}]}'; } > "$r/tags"
{ printf '\000\006\000gemma3'; printf '%s' '{"models":null}'; } > "$r/tags-none"
{ printf '\001'; printf '%s' '{"status":"pulling 1a2b3c","digest":"sha256:1a2b3c","total":3338801804,"completed":104857600}'; } > "$r/pull-progress"
{ printf '\001'; printf '%s' '{"error":"pull model manifest: file does not exist"}'; } > "$r/pull-error"
{ printf '\002\001'; printf '%s' '{"model":"gemma3:4b","created_at":"2025-01-01T00:00:00Z","response":"Hello \u00b7 there \ud83d\ude80","done":true}'; } > "$r/generate"
{ printf '\002\001'; printf '%s' '{"error":"model requires more system memory (5.6 GiB) than is available (3.1 GiB)"}'; } > "$r/generate-error"
{ printf '\002\000\364\001'; printf '%s' '{"error":"llama runner process has terminated: signal: killed"}'; } > "$r/generate-500"
# A 404 whose body is longer than the 300 characters an error keeps, in flags of two code points each.
{ printf '\002\000\224\001'; for _ in $(seq 320); do printf '\360\237\207\253\360\237\207\267'; done; } > "$r/generate-404-long"
# Every input decodes to a request, so random bytes give routes, ids, lengths
# and bodies of every kind from the start.
mkdir -p fuzz/seeds/server_requests
for n in 64 256 1024 4096; do
  sqlite3 :memory: "SELECT writefile('fuzz/seeds/server_requests/random-$n', randomblob($n));" >/dev/null
done
# Raw request heads (an input that starts with a method and a space).
r=fuzz/seeds/server_requests
printf 'GET /p/0123456789abcdef0123456789abcd HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip, br\r\n\r\n' > "$r/head-page"
printf 'PUT /api/profiles/0123456789abcdef0123456789abcd HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer t\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n' > "$r/head-update"
printf 'POST /api/reports/0123456789abcdef0123456789abcd/trajectory HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Type: application/gzip\r\nContent-Length: 49999999\r\n\r\n' > "$r/head-trajectory"
printf 'POST /api/profiles HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n' > "$r/head-two-lengths"
printf 'GET / HTTP/1.0\r\nConnection: keep-alive\r\nX: a\tb\r\n\r\n' > "$r/head-http10"

# The web service's answers: a byte choosing the answer (0 a created profile,
# 1 a report's acknowledgement, 2 the release feed), 1 for status 200, the body.
r=fuzz/seeds/service_replies
mkdir -p "$r"
{ printf '\000\001'; printf '%s' '{"url":"https://keelfold.example/p/0123456789abcdef0123456789abcd","id":"0123456789abcdef0123456789abcd","token":"q3Jx9mWb0vQ_r2Zt-8nL1kYcA5sD7fHgEwUiOpTyRzM"}'; } > "$r/created"
{ printf '\000\000\220\001'; printf '%s' '{"error":"profile too large"}'; } > "$r/created-400"
{ printf '\001\001'; printf '%s' '{"ok":true,"id":"r-7f3a9c"}'; } > "$r/report"
{ printf '\002\001'; printf '%s' '{"version":"0.3.0","url":"https://keelfold.example/download","notes":"Reads iPhone backups \u2014 faster builds."}'; } > "$r/release"

# An iPhone backup: a byte choosing the file (0 the manifest, 1 the phone's
# address book), then the database.
r=fuzz/seeds/backup
mkdir -p "$r"
sqlite3 "$work/Manifest.db" "PRAGMA page_size=512;
  CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);
  INSERT INTO Files VALUES ('3d0d7e5fb2ce288813306e4d4636395e047a3d28', 'HomeDomain', 'Library/SMS/sms.db', 1, NULL);
  INSERT INTO Files VALUES ('31bb7ba8914766d4ba40d6dfb6113c8b614be442', 'HomeDomain', 'Library/AddressBook/AddressBook.sqlitedb', 1, NULL);
  INSERT INTO Files VALUES ('0000000000000000000000000000000000000001', 'HomeDomain', 'Library/SMS', 2, NULL);
  INSERT INTO Files VALUES ('../../etc/passwd', 'HomeDomain', 'Library/SMS/sms.db', 1, NULL);"
{ printf '\000'; cat "$work/Manifest.db"; } > "$r/manifest"
sqlite3 "$work/phone.sqlitedb" "PRAGMA page_size=512;
  CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, Middle TEXT,
    Organization TEXT, Nickname TEXT);
  CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER,
    identifier INTEGER, label INTEGER, value TEXT);
  INSERT INTO ABPerson VALUES (1, 'Ana', 'Lima', NULL, NULL, NULL), (2, NULL, NULL, NULL, 'Harbour Dental', NULL);
  INSERT INTO ABMultiValue VALUES (1, 1, 3, 0, 1, '+1 (415) 555-0134'), (2, 1, 4, 1, 2, 'Ana@Example.com'),
    (3, 2, 3, 0, 1, '020 7946 0018');"
{ printf '\001'; cat "$work/phone.sqlitedb"; } > "$r/address-book"

ls -l fuzz/seeds/service_replies fuzz/seeds/backup fuzz/seeds/ollama_replies fuzz/seeds/server_requests fuzz/seeds/corpus_views fuzz/seeds/typedstream fuzz/seeds/chatdb fuzz/seeds/contacts
