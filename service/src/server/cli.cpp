/*
 * Parses the command line and runs one of four commands, returning the process exit code. run_cli
 * sets the file mode mask, answers help and dispatches; each command then parses its own
 * arguments, checks them and reports through the streams in CliIo. Exit code 2 means wrong usage,
 * 1 a failure while working, and 3 a migration target that already has rows. The commands that may
 * run as root read their database settings first and only then switch to the data directory's
 * owner, since that switch cannot be undone.
 */
#include "server/cli.h"

#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "identity/signing_keys.h"
#include "identity/users.h"
#include "night/relink.h"
#include "server/service.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "storage/transfer.h"
#include "util/clock.h"

namespace lunaro::server {

namespace {

constexpr char kUsage[] = R"(Usage:
  lunaro-service serve --data DIR --api-listen HOST:PORT --idp-listen HOST:PORT
                       --tls-cert FILE --tls-key FILE --client-id ID
                       [--web-root DIST] [--id-token-ttl SECONDS]
                       [--api-origin URL] [--idp-origin URL] [--log FILE]
                       [--database CONNINFO]
  lunaro-service user add NAME --data DIR [--display-name TEXT] [--database CONNINFO]
  lunaro-service key rotate --data DIR [--database CONNINFO]
  lunaro-service migrate --from DIR --to CONNINFO
  lunaro-service --help

serve       Runs the records API and browser mode on --api-listen and the
            identity provider (issuer ORIGIN/application/o/lunaro-cli/) on
            --idp-listen, both with TLS. Origins follow the listen addresses
            (loopback is named localhost) unless --api-origin / --idp-origin
            say otherwise. One line per request goes to standard output or
            --log FILE. Stops on SIGINT or SIGTERM. The records are kept in
            SQLite in --data, or with --database on a PostgreSQL server named
            by a libpq connection string or URI (postgresql://...); its
            password is read from $CREDENTIALS_DIRECTORY/database-password
            when that file exists.
user add    Creates a user. The password is asked twice without echo on a
            terminal, or read as two lines from standard input. Run as root
            on a data directory another account owns, it works as that owner.
key rotate  Makes a new signing key for the identity provider. Every service
            on the database signs with it from its next token on and publishes
            it at once; the old key stays published until the tokens it signed
            have expired.
migrate     Copies the service in the data directory --from (stopped first)
            into the empty PostgreSQL database --to, everything in one
            transaction: users, sign-ins, keys, nights and sessions. Exits
            with 3, copying nothing, when the database already holds rows.
)";

// Options as --name VALUE or --name=VALUE; the rest are positional.
struct Parsed {
  // Keyed without the leading dashes; a repeated option keeps its last value.
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  // Empty when parsing succeeded. Callers must test it before using the options.
  std::string error;
};

// Reading starts at `from`, which skips the command words: 1 for serve and migrate, 2 for the
// two-word commands. "--data /x" and "--data=/x" give the same entry. An argument with a single
// dash counts as positional.
Parsed parse(const std::vector<std::string>& args, std::size_t from) {
  Parsed p;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      p.positional.push_back(a);
      continue;
    }
    auto eq = a.find('=');
    if (eq != std::string::npos) {
      // Only the first equals sign separates, so "--to=host=db port=5432" stores "host=db
      // port=5432" under "to".
      p.options[a.substr(2, eq - 2)] = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value whatever it looks like: "--data --log" sets data
      // to "--log".
      p.options[a.substr(2)] = args[++i];
    } else {
      p.error = a + " needs a value";
    }
  }
  return p;
}

bool only_known(const Parsed& p, std::initializer_list<const char*> known, std::ostream& err) {
  for (const auto& [name, value] : p.options) {
    bool ok = false;
    // Options are visited in alphabetical order, and only the first unknown one is reported.
    for (const char* k : known) ok = ok || name == k;
    if (!ok) {
      err << "unknown option --" << name << "\n";
      return false;
    }
  }
  return true;
}

// The PostgreSQL server --database names; absent or empty (as the unit's settings file
// passes it when none is set), the SQLite file in --data.
std::optional<PostgreSQL> database_option(const Parsed& p) {
  auto it = p.options.find("database");
  if (it == p.options.end() || it->second.empty()) return std::nullopt;
  return postgresql_server(it->second);
}

// Reads one line, with echo off on a terminal. Answers nullopt when input has ended, which callers
// tell apart from an empty line; whether an empty password is allowed is not decided here.
std::optional<std::string> read_secret(CliIo& io, const char* prompt) {
  if (io.terminal) io.err << prompt << std::flush;
  termios saved{};
  // Echo is only touched when the current settings could be read, so there is always a valid state
  // to put back.
  bool hide = io.terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (hide) {
    termios quiet = saved;
    // Clears ECHO alone; line editing keeps working while the password is typed.
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool got = bool(std::getline(io.in, line));
  if (hide) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The user's Enter was not echoed either, so the cursor has to be moved on by hand.
    io.err << "\n";
  }
  if (!got) return std::nullopt;
  // getline removes only the line feed, so input with CRLF endings would otherwise leave a
  // carriage return in the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Root working in a data directory that another account owns (the system service's
// /var/lib/lunaro-service) becomes that account first, so the files it makes stay the
// service's own. Answers false, with the reason in `err`, when it cannot.
bool become_data_owner(const std::filesystem::path& dir, std::ostream& err) {
  struct stat st {};
  // A directory that cannot be examined, such as one not yet created, also counts as nothing to
  // do: the caller goes on as root.
  if (::geteuid() != 0 || ::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return true;
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // Called as root, setuid replaces the real, effective and saved ids, so there is no way back.
  if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0) {
    err << "cannot work as the owner (uid " << st.st_uid << ") of " << dir.string() << "\n";
    return false;
  }
  return true;
}

int user_add(const std::vector<std::string>& args, CliIo io) {
  Parsed p = parse(args, 2);
  // A parse error short-circuits the rest, so only_known does not print a second complaint. The
  // same pattern serves the other commands.
  if (!p.error.empty() || !only_known(p, {"data", "display-name", "database"}, io.err) || p.positional.size() != 1 ||
      !p.options.count("data")) {
    io.err << (p.error.empty() ? "" : p.error + "\n") << kUsage;
    return 2;
  }
  const std::string& name = p.positional[0];
  if (!identity::valid_username(name)) {
    io.err << "a username is 1 to 64 of the letters A-Z a-z, digits, '.', '_' and '-'\n";
    return 1;
  }
  // Both passwords are read and compared before the directory or the database is touched, so a
  // mistyped one leaves nothing behind. The second prompt is skipped when the first read met the
  // end of input.
  auto first = read_secret(io, "Password: ");
  auto second = first ? read_secret(io, "Password again: ") : std::nullopt;
  if (!first || !second) {
    io.err << "expected the password twice\n";
    return 1;
  }
  if (*first != *second) {
    io.err << "the two passwords do not match; no user was added\n";
    return 1;
  }
  std::filesystem::path dir = p.options["data"];
  // Read while still root: the password file is root's alone.
  auto server = database_option(p);
  if (!become_data_owner(dir, io.err)) return 1;
  try {
    std::filesystem::create_directories(dir);
    // create_directories leaves an existing directory's mode alone, so owner-only access (0700) is
    // set explicitly.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    auto db = open_database(dir, server);
    SystemClock clock;
    std::string display = p.options.count("display-name") ? p.options["display-name"] : "";
    switch (identity::add_user(*db, name, display, *first, clock)) {
      case identity::AddUserResult::kAdded:
        io.out << "added user " << name << "\n";
        return 0;
      case identity::AddUserResult::kTaken:
        io.err << "a user named " << name << " already exists\n";
        return 1;
      case identity::AddUserResult::kEmptyPassword:
        io.err << "the password must not be empty\n";
        return 1;
      case identity::AddUserResult::kBadUsername:
        io.err << "bad username\n";
        return 1;
    }
  } catch (const std::exception& e) {
    io.err << "cannot add the user: " << e.what() << "\n";
  }
  // Reached after an exception; the cases above return on their own.
  return 1;
}

int key_rotate(const std::vector<std::string>& args, CliIo io) {
  Parsed p = parse(args, 2);
  if (!p.error.empty() || !only_known(p, {"data", "database"}, io.err) || !p.positional.empty() ||
      !p.options.count("data")) {
    io.err << (p.error.empty() ? "" : p.error + "\n") << kUsage;
    return 2;
  }
  std::filesystem::path dir = p.options["data"];
  auto server = database_option(p);  // as root, before working as the folder's owner
  if (!become_data_owner(dir, io.err)) return 1;
  // Without a PostgreSQL server the SQLite file must already exist, so a mistyped --data is
  // reported here and never reaches open_database.
  if (!server && !std::filesystem::exists(dir / "lunaro.db")) {
    io.err << "no service database in " << dir.string() << "\n";
    return 1;
  }
  try {
    auto db = open_database(dir, server);
    SystemClock clock;
    // Runs before rotate, so a key file left by an older release goes into the database, as in
    // migrate, before the new key is made.
    identity::SigningKeys::ensure(*db, dir / "signing-key.pem", clock);
    io.out << "new signing key " << identity::SigningKeys::rotate(*db, clock) << "\n";
    return 0;
  } catch (const std::exception& e) {
    io.err << "cannot rotate the signing key: " << e.what() << "\n";
  }
  return 1;
}

int migrate(const std::vector<std::string>& args, CliIo io) {
  Parsed p = parse(args, 1);
  // An empty --to is refused here, whereas an empty --database elsewhere selects SQLite: a
  // migration needs a named target.
  if (!p.error.empty() || !only_known(p, {"from", "to"}, io.err) || !p.positional.empty() || !p.options.count("from") ||
      !p.options.count("to") || p.options["to"].empty()) {
    io.err << (p.error.empty() ? "" : p.error + "\n") << kUsage;
    return 2;
  }
  std::filesystem::path dir = p.options["from"];
  // Read while still root: the password file is root's alone.
  PostgreSQL server = postgresql_server(p.options["to"]);
  if (!become_data_owner(dir, io.err)) return 1;
  if (!std::filesystem::exists(dir / "lunaro.db")) {
    io.err << "no service database in " << dir.string() << "\n";
    return 1;
  }
  try {
    // nullopt selects the SQLite file in the directory as the source; the same directory is passed
    // again below with the server to open the target.
    auto from = open_database(dir, std::nullopt);
    // A key file an older release kept beside the database goes in with the rest, so the
    // tokens it signed stay good after the move.
    if (std::filesystem::exists(dir / "signing-key.pem")) {
      SystemClock clock;
      identity::SigningKeys::ensure(*from, dir / "signing-key.pem", clock);
    }
    auto to = open_database(dir, server);
    TransferResult moved = transfer(*from, *to);
    // A refused transfer gets its own exit code, so scripts can tell an occupied target from a
    // failure.
    if (!moved.copied) {
      io.err << "the PostgreSQL database already holds the service's data (table " << moved.occupied
             << " has rows); nothing was copied. migrate only fills an empty database.\n";
      return 3;
    }
    int64_t rows = 0;
    for (const auto& [table, count] : moved.tables) {
      io.out << table << ": " << count << "\n";
      rows += count;
    }
    io.out << "copied " << rows << " rows of " << moved.tables.size() << " tables to PostgreSQL\n";
    return 0;
  } catch (const std::exception& e) {
    io.err << "cannot migrate: " << e.what() << "\n";
  }
  return 1;
}

int serve(const std::vector<std::string>& args, CliIo io) {
  Parsed p = parse(args, 1);
  bool ok = p.error.empty() && p.positional.empty() &&
            only_known(p, {"data", "api-listen", "idp-listen", "tls-cert", "tls-key", "client-id", "web-root",
                           "id-token-ttl", "api-origin", "idp-origin", "log", "database"},
                       io.err);
  for (const char* required : {"data", "api-listen", "idp-listen", "tls-cert", "tls-key", "client-id"}) {
    // ok turns false at the first missing option, so only that one is named before the usage text.
    if (ok && !p.options.count(required)) {
      io.err << "--" << required << " is required\n";
      ok = false;
    }
  }
  if (!ok) {
    io.err << (p.error.empty() ? "" : p.error + "\n") << kUsage;
    return 2;
  }
  ServeOptions o;
  o.data_dir = p.options["data"];
  o.database = database_option(p);
  auto api = parse_listen(p.options["api-listen"]);
  auto idp = parse_listen(p.options["idp-listen"]);
  if (!api || !idp) {
    io.err << "a listen address is HOST:PORT (or [IPv6]:PORT)\n";
    return 2;
  }
  o.api_listen = *api;
  o.idp_listen = *idp;
  o.tls_cert = p.options["tls-cert"];
  o.tls_key = p.options["tls-key"];
  o.client_id = p.options["client-id"];
  if (p.options.count("web-root")) o.web_root = p.options["web-root"];
  if (p.options.count("id-token-ttl")) {
    const std::string& ttl = p.options["id-token-ttl"];
    // At most 7 digits keeps std::stol far from overflow, and allowing digits alone rules out
    // signs and spaces. "3600" passes, "-5" fails here, and "0" passes this test but is stopped by
    // the lower bound below.
    bool digits = !ttl.empty() && ttl.size() <= 7 && ttl.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stol(ttl) < 1) {
      io.err << "--id-token-ttl is a whole number of seconds from 1 to 9999999\n";
      return 2;
    }
    o.id_token_ttl = std::chrono::seconds(std::stol(ttl));
  }
  for (const char* name : {"api-origin", "idp-origin"}) {
    if (!p.options.count(name)) continue;
    std::string origin = p.options[name];
    if (origin.rfind("https://", 0) != 0 || origin.size() <= 8 || origin.back() == '/') {
      io.err << "--" << name << " is an https origin without a trailing slash\n";
      return 2;
    }
    (std::string(name) == "api-origin" ? o.api_origin : o.idp_origin) = origin;
  }

  // Declared outside the block and before log, so the stream is destroyed only after the
  // RequestLog built on it.
  std::ofstream log_file;
  if (p.options.count("log")) {
    // Append mode keeps the lines of earlier runs.
    log_file.open(p.options["log"], std::ios::app);
    if (!log_file) {
      io.err << "cannot open the log file " << p.options["log"] << "\n";
      return 1;
    }
  }
  RequestLog log(log_file.is_open() ? static_cast<std::ostream&>(log_file) : io.out);

  // Signals are taken by one thread with sigwait, so no handler runs inside a
  // server thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must happen before Service is built and any thread starts, because new threads inherit this
  // mask. A thread with these signals unblocked could receive one, and its default action would
  // end the process without a clean stop.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  SystemClock clock;
  try {
    Service service(o, clock, log);
    log.write("lunaro-service: API and browser mode on " + service.api_origin() + ", identity provider on " +
              service.idp_origin() + "/application/o/lunaro-cli/");
    // Tells the waiter that run() has returned, so it does not wait for a ready() that may never
    // come.
    std::atomic<bool> finished{false};
    // Works on this function's locals by reference, so it has to be joined before they go out of
    // scope.
    std::thread waiter([&] {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      // stop() is only heard once the listeners run; run() may also have ended on its own.
      while (!finished && !service.ready()) std::this_thread::yield();
      service.stop();
    });
    service.run();
    finished = true;
    // Wakes the waiter if run() ended without a signal. SIGTERM is blocked in that thread, so it
    // is held for sigwait and does not kill the process. finished is set first, since the woken
    // thread checks it straight away.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    log.write("lunaro-service: stopped");
    return 0;
  } catch (const std::exception& e) {
    io.err << "lunaro-service: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int run_cli(const std::vector<std::string>& args, CliIo io) {
  // Whatever the service writes (database, journal, key, log) is the owner's alone.
  ::umask(077);
  // --help is honoured anywhere in the arguments, so "serve --help" prints the usage and starts
  // nothing.
  bool help = std::find(args.begin(), args.end(), "--help") != args.end();
  if (args.empty() || help || args[0] == "-h" || args[0] == "help") {
    (args.empty() ? io.err : io.out) << kUsage;
    // Asked-for help goes to standard output with 0; a call without arguments is a usage error,
    // printed to the error stream with 2.
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "serve") return serve(args, io);
  // "user" without "add" matches nothing and falls through to the unknown-command message, as does
  // "key" without "rotate".
  if (args[0] == "user" && args.size() >= 2 && args[1] == "add") return user_add(args, io);
  if (args[0] == "key" && args.size() >= 2 && args[1] == "rotate") return key_rotate(args, io);
  if (args[0] == "migrate") return migrate(args, io);
  io.err << "unknown command " << args[0] << "\n" << kUsage;
  return 2;
}

}  // namespace lunaro::server
