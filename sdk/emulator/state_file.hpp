#pragma once
// The emulator's state file: the store's state and seed in an SQLite
// database, each change one transaction, held by one emulator at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "emulator/regions.hpp"
#include "tolvane/emulator/records.hpp"
#include "tolvane/v2/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvane::emulator {

class StateFile {
 public:
  // Which state a row belongs to: the one served, or the seed a reset
  // returns to.
  enum Copy { Live = 0, Seed = 1 };

  // The schema version this emulator writes (PRAGMA user_version).
  static constexpr int kSchemaVersion = 1;

  // Opens the file, making it when missing, and holds it until destroyed: a
  // file that another emulator holds is refused, and so is one that is not
  // an emulator's or whose schema this emulator cannot read.
  [[nodiscard]] static Result<std::unique_ptr<StateFile>> Open(const std::string& path);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // Whether an emulator has written its state to the file.
  [[nodiscard]] bool HoldsState() const { return holdsState_; }
  [[nodiscard]] const std::string& Path() const { return path_; }

  Error Read(Regions& live, Regions& seed, uint64_t& nextID);

  // Runs the changes as one transaction, committed when they succeed.
  Error Transaction(const std::function<Error()>& changes);
  // Within a transaction: a record added or replaced (keeping its place in
  // the order), removed, or a whole copy written anew.
  Error PutApp(Copy copy, const std::string& region, const App& app);
  Error PutInstance(Copy copy, const std::string& region, const StoredInstance& inst);
  Error PutCloudlet(Copy copy, const CloudletSeed& cloudlet);
  Error DeleteApp(const std::string& region, const AppKey& key);
  Error DeleteInstance(const std::string& region, const AppInstanceKey& key);
  Error WriteAll(Copy copy, const Regions& regions);
  Error SetNextID(uint64_t next);

 private:
  explicit StateFile(std::string path) : path_(std::move(path)) {}
  Error open();
  Error exec(const char* sql);
  Error failed(std::string_view what) const;
  Error put(Copy copy, int kind, const std::string& region, const std::string& key, const std::string& record,
            const std::function<void(sqlite3_stmt*)>& more);
  Error erase(int kind, const std::string& region, const std::string& key);

  const std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* erase_ = nullptr;
  sqlite3_stmt* eraseCopy_ = nullptr;
  sqlite3_stmt* setNextID_ = nullptr;
  bool holdsState_ = false;
};

}  // namespace tolvane::emulator
