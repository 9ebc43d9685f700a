/*
 * Writes a throwaway PgBouncer configuration into a temporary directory, runs the pooler on it in
 * a forked child and blocks until a ping through it succeeds. The constructor keeps a fixed order
 * of files, ownership, fork and wait, because the child reads those files under its final user.
 * The destructor ends the child before it deletes the directory. databaseEnv hands out either the
 * direct database URL or one through a single pooler that its calls share.
 */
#include "pgbouncer.hpp"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kv::test {

namespace {

constexpr const char* kBinary = "/usr/sbin/pgbouncer";

// The value of one keyword of a connection string (URL or key=value), or the fallback.
std::string conninfoValue(const std::string& conninfo, std::string_view keyword, std::string fallback) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    const std::string message = error != nullptr ? error : "out of memory";
    // The text is copied into message first, since this releases it. PQfreemem accepts null, which
    // is the out-of-memory case.
    PQfreemem(error);
    throw std::runtime_error("cannot read the connection string: " + message);
  }
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    // An empty value counts as absent, so a string that names a host but no port yields the
    // fallback port.
    if (keyword == o->keyword && o->val != nullptr && *o->val != '\0') fallback = o->val;
  }
  PQconninfoFree(options);
  return fallback;
}

bool accepts(const std::string& url) { return PQping(url.c_str()) == PQPING_OK; }

}  // namespace

PgBouncer::PgBouncer(const std::string& serverUrl) : port_(freePort()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kv-pgbouncer-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable buffer. The directory is open to its
  // owner only, so a child under another user needs the ownership change below.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  const std::string host = conninfoValue(serverUrl, "host", "127.0.0.1");
  const std::string port = conninfoValue(serverUrl, "port", "5432");
  std::ofstream(dir_ + "/users.txt") << "\"postgres\" \"\"\n";
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the fork.
  std::ofstream(dir_ + "/pgbouncer.ini")
      << "[databases]\n* = host=" << host << " port=" << port << "\n"
      << "[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << port_ << "\nunix_socket_dir =\n"
      << "auth_type = trust\nauth_file = " << dir_ << "/users.txt\npool_mode = transaction\n"
      << "max_client_conn = 500\ndefault_pool_size = 20\nlogfile = " << dir_ << "/pgbouncer.log\n";

  // PgBouncer refuses to run as root; root runs it as the server's user, as scripts/dev-db does.
  const passwd* server = ::getuid() == 0 ? ::getpwnam("postgres") : nullptr;
  if (server != nullptr) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      (void)::chown(entry.path().c_str(), server->pw_uid, server->pw_gid);
    }
    (void)::chown(dir_.c_str(), server->pw_uid, server->pw_gid);
  }
  const std::string config = dir_ + "/pgbouncer.ini";
  // Taken before the fork for the child's getppid check: if the parent died before prctl took
  // effect, no death signal would ever come, and the changed parent id is the only sign of it.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // Groups go first and the user last, because after setuid the process no longer has the
    // privilege to change its groups.
    if (server != nullptr && (::setgroups(0, nullptr) != 0 || ::setgid(server->pw_gid) != 0 || ::setuid(server->pw_uid) != 0)) {
      ::_exit(126);
    }
    // Ends with the test process, also when that is killed before its destructors run (set after
    // the change of user, which would clear it).
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(125);
    ::execl(kBinary, kBinary, config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!accepts(url("postgres"))) {
    int status = 0;
    // An early exit, such as 127 after a failed exec, ends the wait at once instead of using up
    // the 30 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      pid_ = -1;
      throw std::runtime_error("pgbouncer did not start; see " + dir_ + "/pgbouncer.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PgBouncer::~PgBouncer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // 0 means that the child still runs; both a reaped child and an error end the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string PgBouncer::url(const std::string& database) const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database + "?sslmode=disable";
}

Env databaseEnv(const TestDatabase& db) {
  const char* through = std::getenv("KV_TEST_THROUGH_PGBOUNCER");
  if (through == nullptr || std::string_view(through) != "1") return {{"DATABASE_URL", db.url()}};
  const char* server = std::getenv("KV_TEST_DATABASE_URL");
  // Built by the first call that gets here and kept until the process exits, so later changes of
  // the server variable have no effect. If the constructor throws, the next call tries again.
  static const auto bouncer = std::make_unique<PgBouncer>(server != nullptr ? server : "");
  // Transaction pooling can put consecutive transactions on different server connections, where a
  // statement prepared earlier may not exist.
  return {{"DATABASE_URL", bouncer->url(db.name())}, {"DATABASE_PREPARED_STATEMENTS", "off"}};
}

}  // namespace kv::test
