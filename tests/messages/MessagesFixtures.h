#pragma once
// Small SQLite databases and typed-stream blobs made by the tests themselves.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

namespace kf::test {

// A connection to a database the test creates; failures are test failures.
class TestDb {
public:
    explicit TestDb(const std::string& path);
    ~TestDb();
    TestDb(const TestDb&) = delete;
    TestDb& operator=(const TestDb&) = delete;
    void exec(const std::string& sql);
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// The Messages tables with the columns the reader uses plus a few others.
extern const char* const chatSchema;

// An attributedBody-like archive whose first NSString is `text`, with the
// length written the way the archive writes it (one byte, 0x81 or 0x82 form).
std::string typedStreamBlob(std::string_view text);
// bytes as an SQL blob literal: X'...'.
std::string blobLiteral(std::string_view bytes);
// text as an SQL string literal.
std::string textLiteral(std::string_view text);

// Names in a folder, sorted; "." and ".." left out.
std::vector<std::string> listFolder(const std::string& path);

}  // namespace kf::test
