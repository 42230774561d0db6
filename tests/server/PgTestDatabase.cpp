/*
 * Creates, through the admin DSN, a database named per process and per instance, then copies every
 * set option of the admin DSN except dbname into dsn_ and appends the new name. dsn_ stays empty
 * when CREATE fails, which is what ok() reports and what stops the destructor's forced drop. exec
 * runs both statements, each on a one-off connection, and restartTestPostgres runs the cluster
 * script's restart.
 */
#include "PgTestDatabase.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "testsupport/TestSupport.h"

namespace kf::test {

const char* const kNoPostgres =
    "KF_TEST_POSTGRES is not set: the PostgreSQL cases are skipped here "
    "(eval \"$(tests/server/postgres.sh start DIR)\" runs them; CI does)";

// An empty KF_TEST_POSTGRES counts as unset.
std::optional<std::string> testPostgres() {
    const char* dsn = std::getenv("KF_TEST_POSTGRES");
    if (!dsn || !*dsn) return std::nullopt;
    return std::string(dsn);
}

namespace {

// True only for a command result; otherwise error gets libpq's message, and PQfinish runs on both
// paths.
bool exec(const std::string& dsn, const std::string& sql, std::string& error) {
    PGconn* c = PQconnectdb(dsn.c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
        PGresult* r = PQexec(c, sql.c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) error = PQresultErrorMessage(r);
        PQclear(r);
    } else {
        error = PQerrorMessage(c);
    }
    PQfinish(c);
    return ok;
}

}  // namespace

PgTestDatabase::PgTestDatabase(const std::string& adminDsn) : admin_(adminDsn) {
    static std::atomic<int> counter{0};
    // The pid separates concurrent test processes and the counter separates instances within one,
    // e.g. kf_test_4242_0 then kf_test_4242_1.
    name_ = "kf_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    if (!exec(admin_, "CREATE DATABASE " + name_, error_)) return;
    // The admin DSN's settings, with this database.
    PQconninfoOption* options = PQconninfoParse(admin_.c_str(), nullptr);
    for (PQconninfoOption* o = options; o && o->keyword; ++o) {
        if (!o->val || std::string(o->keyword) == "dbname") continue;
        dsn_ += std::string(o->keyword) + "='" + o->val + "' ";
    }
    PQconninfoFree(options);
    dsn_ += "dbname=" + name_;
}

PgTestDatabase::~PgTestDatabase() {
    std::string ignored;
    if (!dsn_.empty()) exec(admin_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", ignored);
}

bool restartTestPostgres() {
    const char* dir = std::getenv("KF_TEST_POSTGRES_DIR");
    if (!dir) return false;
    return run({"/bin/bash", sourceDir() + "/tests/server/postgres.sh", "restart", dir}, {}, {}, 120).exitCode == 0;
}

}  // namespace kf::test
