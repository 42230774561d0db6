#pragma once
// A fresh PostgreSQL database for one test, in the cluster that
// KF_TEST_POSTGRES names (tests/server/postgres.sh starts one); dropped when
// the object goes away.

#include <optional>
#include <string>

namespace kf::test {

// The cluster's DSN, nothing when the variable is unset.
std::optional<std::string> testPostgres();
// The message a PostgreSQL case skips with where there is no cluster.
extern const char* const kNoPostgres;

class PgTestDatabase {
public:
    explicit PgTestDatabase(const std::string& adminDsn);
    ~PgTestDatabase();
    PgTestDatabase(const PgTestDatabase&) = delete;
    PgTestDatabase& operator=(const PgTestDatabase&) = delete;

    bool ok() const { return !dsn_.empty(); }
    const std::string& error() const { return error_; }
    // key=value words for libpq, the same server with this database.
    const std::string& dsn() const { return dsn_; }

private:
    std::string admin_, name_, dsn_, error_;
};

// Restarts the test cluster as after a crash (tests/server/postgres.sh restart).
bool restartTestPostgres();

}  // namespace kf::test
