#pragma once
// Helpers shared by the test suites.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kf::test {

// A scratch folder removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct ProcessResult {
    int exitCode = -1;     // -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with argv, the current environment plus `env`
// (a value of nullopt removes the variable), in `cwd` when given. Output is
// captured; the run is killed after timeoutSeconds.
ProcessResult run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::optional<std::string>>& env = {},
                  const std::string& cwd = {}, int timeoutSeconds = 120);

std::string sourceDir();      // the repository root
std::string binaryDir();      // the CMake build folder
// The shared real-world fixtures beside the repository, when present.
std::optional<std::string> sharedFixture(const std::string& relative);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace kf::test
