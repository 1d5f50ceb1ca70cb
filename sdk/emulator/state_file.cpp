// The state file on SQLite: one table of records (each in its wire form, as
// the emulator's own reader reads it back), opened in WAL mode with an
// exclusive lock that SQLite holds for as long as the emulator runs.

#include "emulator/state_file.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>

#include "emulator/wire_app.hpp"
#include "emulator/wire_app_instance.hpp"
#include "emulator/wire_cloudlet.hpp"
#include "emulator/wire_json.hpp"

namespace tolvane::emulator {

namespace {

// The kinds in the order they are read back: a record's dependencies first.
enum Kind { kCloudlet = 0, kApp = 1, kInstance = 2 };

// Each step brings a file of version i to version i + 1; a file of an older
// schema is brought up to date by the steps it lacks.
constexpr const char* kMigrations[] = {
    // 0 -> 1: the first schema.
    R"sql(
      CREATE TABLE records(
        copy INTEGER NOT NULL,   -- 0: the state served, 1: the seed a reset returns to
        kind INTEGER NOT NULL,   -- 0 cloudlet, 1 app, 2 app instance
        region TEXT NOT NULL,
        key TEXT NOT NULL,       -- the record's key as a JSON array
        seq INTEGER NOT NULL,    -- the order the records were added in
        record TEXT NOT NULL,    -- the record in its wire form
        manifest TEXT,           -- a cloudlet's manifest and usage
        usage TEXT,
        polls INTEGER,           -- an instance's progress
        ready INTEGER,
        fixed_state TEXT,
        created_ns INTEGER,      -- its creation, in nanoseconds since 1970 (UTC)
        PRIMARY KEY(copy, kind, region, key));
      CREATE INDEX records_seq ON records(seq);
      CREATE TABLE meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
    )sql",
};
// The loop in open() indexes the steps by version up to kSchemaVersion, so a version raised
// without its step would read past the array. This stops such a build, and also one with a step
// added but the version left as it was.
static_assert(std::size(kMigrations) == StateFile::kSchemaVersion);

// The array form keeps the parts apart: ("a/b", "c") and ("a", "b/c") give different keys, which
// joining them with a slash would not. Writing and deleting a record must pass the parts in the
// same order, or the delete finds nothing.
std::string keyText(std::initializer_list<std::string_view> parts) {
  wire::JsonOut out;
  out.BeginArray();
  for (auto p : parts) out.String(p);
  out.EndArray();
  return out.Take();
}

template <typename T, typename W>
std::string json(const T& value, W write) {
  wire::JsonOut out;
  write(out, value);
  return out.Take();
}

// An instance's creation on the wall clock, so that its age survives a
// restart; the steady clock restarts with the process.
int64_t wallNanos(SteadyTime created) {
  // An instance created 90 seconds ago is stored as the wall clock's time now less 90 seconds.
  const auto age = std::chrono::steady_clock::now() - created;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (std::chrono::system_clock::now() - age).time_since_epoch())
      .count();
}

// The reverse of wallNanos. The time in which no emulator ran counts too: an instance 90 seconds
// old when written and read 30 seconds later is 120 seconds old.
SteadyTime steadyFrom(int64_t wallNs) {
  const auto age = std::chrono::system_clock::now().time_since_epoch() - std::chrono::nanoseconds(wallNs);
  return std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
}

// A NULL column and an empty text both come back as "", so a caller that must tell them apart
// checks the column's type first. The length comes from SQLite, so a zero byte inside the text
// does not cut it short.
std::string text(sqlite3_stmt* s, int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return p != nullptr ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

void bindText(sqlite3_stmt* s, int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the text. Callers rely on it: PutCloudlet binds the usage
  // from a temporary string that is gone before the statement runs.
  sqlite3_bind_text(s, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

// Resets a statement when it goes out of use, so that it holds no lock.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    sqlite3_reset(s);
    // A reset alone keeps the bound values. Without this line an app written after a cloudlet
    // would take over the cloudlet's manifest and usage, since put() binds nothing to those
    // parameters for an app.
    sqlite3_clear_bindings(s);
  }
};

}  // namespace

Result<std::unique_ptr<StateFile>> StateFile::Open(const std::string& path) {
  std::unique_ptr<StateFile> f(new StateFile(path));
  if (auto err = f->open()) return Unexpected(err);
  return f;
}

StateFile::~StateFile() {
  // The statements go first, because sqlite3_close refuses to close a connection that still has
  // some. Finalizing a null statement does nothing, so statements still null after an open that
  // stopped early do no harm.
  for (sqlite3_stmt* s : {put_, erase_, eraseCopy_, setNextID_}) sqlite3_finalize(s);
  sqlite3_close(db_);
}

// The reason is read from the connection's latest error, so this must be called before any other
// SQLite call on it. The Reset guards fit this: a returned error is built before they run.
Error StateFile::failed(std::string_view what) const {
  const int code = db_ != nullptr ? sqlite3_errcode(db_) : SQLITE_CANTOPEN;
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
    return Errorf("the state file {} is in use by another emulator", path_);
  }
  if (code == SQLITE_NOTADB) return Errorf("{} is not a state file: {}", path_, sqlite3_errstr(code));
  return Errorf("state file {}: {}: {}", path_, what, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code));
}

Error StateFile::exec(const char* sql) {
  // The SQL text itself serves as the description of what failed.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return failed(sql);
  return {};
}

Error StateFile::open() {
  // Opening does not yet read the file, so a file of another format shows up only at a later
  // statement, where failed() recognises SQLITE_NOTADB. NOMUTEX leaves out the connection's own
  // locking, so callers must not use it from two threads at once.
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return failed("cannot open it");
  }
  // The lock is taken by the first transaction below and kept until the
  // file is closed (or the process ends, however it ends).
  if (auto err = exec("PRAGMA locking_mode=EXCLUSIVE")) return err;
  // This comes after the locking mode, so that SQLite keeps the WAL index in its own memory
  // instead of a shared file beside the database.
  if (auto err = exec("PRAGMA journal_mode=WAL")) return err;
  // In WAL mode a commit has reached the file (the kernel's cache of it)
  // before it returns, so an answered change survives the emulator being
  // killed; FULL would also survive the machine losing power, at an fsync
  // per change (4 ms here against 13 us), which a development server need
  // not pay.
  if (auto err = exec("PRAGMA synchronous=NORMAL")) return err;
  // The checks and all schema steps share one transaction, so a step that fails leaves the file as
  // it was found.
  if (auto err = exec("BEGIN EXCLUSIVE")) return err;
  // The work is in a lambda so that each early return inside it reaches the one ROLLBACK below.
  Error err = [&]() -> Error {
    sqlite3_stmt* s = nullptr;
    int version = 0, tables = 0;
    for (auto [sql, to] : {std::pair{"PRAGMA user_version", &version},
                           std::pair{"SELECT count(*) FROM sqlite_master WHERE type = 'table'", &tables}}) {
      if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) return failed(sql);
      if (sqlite3_step(s) == SQLITE_ROW) *to = sqlite3_column_int(s, 0);
      sqlite3_finalize(s);
    }
    // Version 0 without tables is a new file and goes on to the first step. Version 0 with tables
    // was not made by this class, and is refused before anything is written to it.
    if (version == 0 && tables != 0) return Errorf("{} is not a state file: it holds tables of another program", path_);
    if (version > kSchemaVersion) {
      return Errorf("the state file {} is of a newer emulator (schema {}; this one reads up to {})", path_, version,
                    kSchemaVersion);
    }
    // A new file has version 0 and runs kMigrations[0]; a file already at kSchemaVersion runs
    // nothing.
    for (int v = version; v < kSchemaVersion; ++v) {
      if (auto e = exec(kMigrations[v])) return e;
    }
    if (version != kSchemaVersion) {
      if (auto e = exec(fmt::format("PRAGMA user_version={}", kSchemaVersion).c_str())) return e;
    }
    // The row that SetNextID writes marks a file that has been filled. A file with just the schema
    // has none and so counts as holding no state. The query needs the meta table, so it comes
    // after the steps.
    if (sqlite3_prepare_v2(db_, "SELECT 1 FROM meta WHERE name = 'next_id'", -1, &s, nullptr) != SQLITE_OK) {
      return failed("reading it");
    }
    holdsState_ = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    return {};
  }();
  if (err) {
    (void)exec("ROLLBACK");
    return err;
  }
  if (auto e = exec("COMMIT")) return e;

  // These are prepared after the steps because they need the tables. A new record gets the highest
  // seq plus one, starting at 1, while a replaced one keeps its seq and thus its place in the
  // order. The parameter numbers are fixed by the callers: 6 and 7 are bound by PutCloudlet, 8 to
  // 11 by PutInstance.
  const std::pair<const char*, sqlite3_stmt**> statements[] = {
      {"INSERT INTO records(copy, kind, region, key, seq, record, manifest, usage, polls, ready, fixed_state, "
       "created_ns) VALUES(?1, ?2, ?3, ?4, (SELECT IFNULL(MAX(seq), 0) + 1 FROM records), ?5, ?6, ?7, ?8, ?9, ?10, "
       "?11) ON CONFLICT(copy, kind, region, key) DO UPDATE SET record = excluded.record, manifest = "
       "excluded.manifest, usage = excluded.usage, polls = excluded.polls, ready = excluded.ready, fixed_state = "
       "excluded.fixed_state, created_ns = excluded.created_ns",
       &put_},
      {"DELETE FROM records WHERE copy = 0 AND kind = ?1 AND region = ?2 AND key = ?3", &erase_},
      {"DELETE FROM records WHERE copy = ?1", &eraseCopy_},
      {"INSERT INTO meta(name, value) VALUES('next_id', ?1) ON CONFLICT(name) DO UPDATE SET value = excluded.value",
       &setNextID_},
  };
  for (auto [sql, to] : statements) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, to, nullptr) != SQLITE_OK) return failed(sql);
  }
  return {};
}

// Records are appended to the maps, so the caller passes empty ones. After an error they may hold
// part of the file. nextID keeps its value if the file has none.
Error StateFile::Read(Regions& live, Regions& seed, uint64_t& nextID) {
  sqlite3_stmt* s = nullptr;
  // Ordering by seq within a kind restores each region's lists in the order in which the records
  // were added.
  const char* sql =
      "SELECT copy, kind, region, record, manifest, usage, polls, ready, fixed_state, created_ns FROM records "
      "ORDER BY copy, kind, seq";
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) return failed("reading it");
  std::string problem;
  int rc = SQLITE_OK;
  while (problem.empty() && (rc = sqlite3_step(s)) == SQLITE_ROW) {
    Region& r = (sqlite3_column_int(s, 0) == Seed ? seed : live)[text(s, 2)];
    const std::string record = text(s, 3);
    switch (sqlite3_column_int(s, 1)) {
      case kCloudlet: {
        CloudletSeed& c = r.Cloudlets.emplace_back();
        problem = wire::ReadCloudlet(record, c.Cloudlet);
        c.Manifest = text(s, 4);
        // The usage is read only if the record was, so that the first problem is not overwritten.
        if (problem.empty()) problem = wire::ReadUsage(text(s, 5), c.Usage);
        break;
      }
      case kApp:
        problem = wire::ReadApp(record, r.Apps.emplace_back());
        break;
      case kInstance: {
        StoredInstance& i = r.Instances.emplace_back();
        problem = wire::ReadAppInstance(record, i.Record);
        i.Polls = sqlite3_column_int(s, 6);
        i.Ready = sqlite3_column_int(s, 7) != 0;
        // The type is checked because text() would turn NULL, which means no fixed state, into a
        // fixed state of "".
        if (sqlite3_column_type(s, 8) != SQLITE_NULL) i.FixedState = text(s, 8);
        i.Created = steadyFrom(sqlite3_column_int64(s, 9));
        break;
      }
      default:
        problem = "a record of an unknown kind";
    }
  }
  sqlite3_finalize(s);
  // The problem is tested before the result code: a bad record ends the loop with rc still at
  // SQLITE_ROW, which the next check would report as a failed read.
  if (!problem.empty()) return Errorf("the state file {} is damaged: {}", path_, problem);
  if (rc != SQLITE_DONE) return failed("reading it");
  if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE name = 'next_id'", -1, &s, nullptr) != SQLITE_OK) {
    return failed("reading it");
  }
  if (sqlite3_step(s) == SQLITE_ROW) nextID = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
  return {};
}

Error StateFile::Transaction(const std::function<Error()>& changes) {
  // IMMEDIATE takes the write lock at once rather than at the first change. SQLite does not nest
  // transactions, so the changes must not call Transaction again.
  if (auto err = exec("BEGIN IMMEDIATE")) return err;
  Error err = changes();
  if (!err) err = exec("COMMIT");
  // A failed COMMIT is rolled back too. The result of the ROLLBACK is ignored so that the first
  // error is the one returned.
  if (err) (void)exec("ROLLBACK");
  return err;
}

// Binds what all kinds share, parameters 1 to 5, and leaves the rest to the given function. What
// that does not bind is stored as NULL.
Error StateFile::put(Copy copy, int kind, const std::string& region, const std::string& key, const std::string& record,
                     const std::function<void(sqlite3_stmt*)>& more) {
  Reset done{put_};
  sqlite3_bind_int(put_, 1, copy);
  sqlite3_bind_int(put_, 2, kind);
  bindText(put_, 3, region);
  bindText(put_, 4, key);
  bindText(put_, 5, record);
  if (more) more(put_);
  if (sqlite3_step(put_) != SQLITE_DONE) return failed("writing a record");
  return {};
}

Error StateFile::PutApp(Copy copy, const std::string& region, const App& app) {
  return put(copy, kApp, region, keyText({app.Key.Organization, app.Key.Name, app.Key.Version}),
             json(app, wire::WriteApp), nullptr);
}

Error StateFile::PutInstance(Copy copy, const std::string& region, const StoredInstance& inst) {
  const auto& k = inst.Record.Key;
  return put(copy, kInstance, region, keyText({k.Organization, k.Name, k.CloudletKey.Organization, k.CloudletKey.Name}),
             json(inst.Record, wire::WriteAppInstance), [&](sqlite3_stmt* s) {
               sqlite3_bind_int(s, 8, inst.Polls);
               sqlite3_bind_int(s, 9, inst.Ready ? 1 : 0);
               // Left unbound, the parameter is NULL, and the update then also clears a fixed
               // state stored earlier.
               if (inst.FixedState) bindText(s, 10, *inst.FixedState);
               sqlite3_bind_int64(s, 11, wallNanos(inst.Created));
             });
}

Error StateFile::PutCloudlet(Copy copy, const CloudletSeed& c) {
  // The region comes from the cloudlet itself, not from the map key that WriteAll walks, so the
  // two must agree.
  return put(copy, kCloudlet, c.Cloudlet.Region, keyText({c.Cloudlet.Key.Organization, c.Cloudlet.Key.Name}),
             json(c.Cloudlet, wire::WriteCloudlet), [&](sqlite3_stmt* s) {
               bindText(s, 6, c.Manifest);
               bindText(s, 7, json(c.Usage, wire::WriteUsage));
             });
}

// The statement removes from the served state alone, so the seed's copy stays for a reset.
// Removing a record that is not there is no error.
Error StateFile::erase(int kind, const std::string& region, const std::string& key) {
  Reset done{erase_};
  sqlite3_bind_int(erase_, 1, kind);
  bindText(erase_, 2, region);
  bindText(erase_, 3, key);
  if (sqlite3_step(erase_) != SQLITE_DONE) return failed("removing a record");
  return {};
}

Error StateFile::DeleteApp(const std::string& region, const AppKey& key) {
  return erase(kApp, region, keyText({key.Organization, key.Name, key.Version}));
}

Error StateFile::DeleteInstance(const std::string& region, const AppInstanceKey& k) {
  return erase(kInstance, region, keyText({k.Organization, k.Name, k.CloudletKey.Organization, k.CloudletKey.Name}));
}

// Replaces one copy and leaves the other alone. It opens no transaction itself, so a failure part
// way is undone only when the caller runs it inside Transaction.
Error StateFile::WriteAll(Copy copy, const Regions& regions) {
  {
    // The inner block resets the delete statement before the inserts begin.
    Reset done{eraseCopy_};
    sqlite3_bind_int(eraseCopy_, 1, copy);
    if (sqlite3_step(eraseCopy_) != SQLITE_DONE) return failed("removing records");
  }
  for (const auto& [name, r] : regions) {
    for (const CloudletSeed& c : r.Cloudlets) {
      if (auto err = PutCloudlet(copy, c)) return err;
    }
    for (const App& a : r.Apps) {
      if (auto err = PutApp(copy, name, a)) return err;
    }
    for (const StoredInstance& i : r.Instances) {
      if (auto err = PutInstance(copy, name, i)) return err;
    }
  }
  return {};
}

Error StateFile::SetNextID(uint64_t next) {
  Reset done{setNextID_};
  // The value is stored as a signed 64-bit integer and cast back in Read, so numbers above the
  // signed range survive the round trip.
  sqlite3_bind_int64(setNextID_, 1, static_cast<sqlite3_int64>(next));
  if (sqlite3_step(setNextID_) != SQLITE_DONE) return failed("writing the next identifier");
  return {};
}

}  // namespace tolvane::emulator
