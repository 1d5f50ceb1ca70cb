// The manifest reader: files, directories and streams read within their
// bound, parsed into located trees, checked against the records' shapes, and
// decoded with the library's reading rules; and the checks of a whole
// manifest.

#include "tolvane/v2/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <tuple>
#include <utility>

#include "client/names.hpp"
#include "internal/json/reader.hpp"
#include "internal/manifest/shape.hpp"
#include "internal/manifest/tree.hpp"
#include "internal/types_json.hpp"
#include "tolvane/v2/json.hpp"

namespace tolvane {
// Reads manifest records from files, directories, standard input, streams or text, and checks
// them. Text within the size limit is parsed into a tree of located nodes; each record in it is
// checked against its kind's shape, turned into JSON and decoded into a ManifestRecord. Problems
// are gathered in one list along the way instead of stopping at the first. finish() then adds the
// checks of the whole manifest and returns either the manifest or one ManifestError with all that
// was found, never a partial manifest.
inline namespace v2 {
namespace {

namespace m = internal::manifest;
using m::Node;
using m::Shape;

// A record's shape with the keys that only a manifest has.
Shape withExtras(const Shape& record, std::vector<Shape::Field> extras) {
  // Works on a copy, since the shape passed in is shared and also describes the record outside
  // manifests.
  Shape s = record;
  s.Fields.insert(s.Fields.end(), extras.begin(), extras.end());
  return s;
}

const Shape& recordShape(ManifestKind kind) {
  // The fields keep pointers to the shapes that ShapeOf returns, so those must live as long as the
  // static shapes below, which are built once, on the first call.
  const Shape& text = m::ShapeOf<std::string>();
  static const Shape app = withExtras(m::ShapeOf<App>(), {{"kind", &text}, {"region", &text}});
  static const Shape instance = withExtras(m::ShapeOf<AppInstance>(), {{"kind", &text}, {"region", &text}});
  // Cloudlet gets no extra "region": it has a region field of its own, which record() copies. Its
  // "usage" is checked against a full shape and not as a plain text.
  static const Shape cloudlet = withExtras(
      m::ShapeOf<Cloudlet>(), {{"kind", &text}, {"manifest", &text}, {"usage", &m::ShapeOf<CloudletResourceUsage>()}});
  switch (kind) {
    case ManifestKind::kApp:
      return app;
    case ManifestKind::kAppInstance:
      return instance;
    case ManifestKind::kCloudlet:
      break;
  }
  return cloudlet;
}

// The keys that a record's shape has only in a manifest: never a field it sets.
bool isExtra(ManifestKind kind, std::string_view field) {
  if (field == "kind") return true;
  // rfind from position 0 is a prefix test, so names that begin with "usage" are left out as well
  // as the key itself.
  if (kind == ManifestKind::kCloudlet) return field == "manifest" || field.rfind("usage", 0) == 0;
  return field == "region";
}

// The value of key in an object node, found as the reader finds keys (the
// first of repeats); null when absent.
const Node* member(const Node& n, std::string_view key) {
  // A shape with one field lets FindField apply its own rules for matching keys; index 0 means a
  // match. The result points into n and is valid only as long as the tree is.
  m::Shape one;
  one.Fields.push_back({key, nullptr});
  for (std::size_t i = 0; i < n.Keys.size(); ++i) {
    if (m::FindField(one, n.Keys[i].Text) == 0) return &n.Values[i];
  }
  return nullptr;
}

std::string describeKinds(bool cloudlets) { return cloudlets ? "App, AppInstance or Cloudlet" : "App or AppInstance"; }

SourcePos at(std::string_view file, m::Pos p) {
  return {std::string(file), static_cast<std::int64_t>(p.Line), static_cast<std::int64_t>(p.Column)};
}

// Reads one file's text into a manifest, its problems into problems.
class FileReader {
 public:
  FileReader(std::string_view name, const ManifestReadOptions& opts, Manifest& out,
             std::vector<ManifestProblem>& problems)
      : name_(name), opts_(opts), out_(out), problems_(problems) {}

  void Read(std::string_view text) {
    // Running out of memory on one input becomes a problem of that input, so the remaining paths
    // are still read.
    try {
      read(text);
    } catch (const std::bad_alloc&) {
      problem({}, "not enough memory to read it");
    }
  }

 private:
  void read(std::string_view text) {
    // Set before anything else, because checking and converting each record depend on the syntax.
    syntax_ = syntaxOf(text);
    std::vector<Node> docs;
    m::ParseError err;
    const bool parsed = syntax_ == m::Syntax::kJSON ? m::ParseJSONValues(text, opts_.MaxValues, docs, err)
                                                    : m::ParseYAMLDocuments(text, opts_.MaxValues, docs, err);
    // Runs even after a syntax error, so the values parsed before it are still checked and one run
    // reports both. The syntax error is added after them.
    for (const Node& d : docs) {
      // A list at the top level is opened up, and each item is a record. This goes one level deep:
      // record() refuses a list inside a list.
      if (d.Kind == Node::Type::kArray) {
        for (const Node& item : d.Values) record(item);
      } else if (d.Kind != Node::Type::kNull || syntax_ == m::Syntax::kJSON) {
        record(d);  // an empty YAML document holds no record
      }
    }
    if (!parsed) {
      problem(err.Where, (syntax_ == m::Syntax::kJSON ? "json: invalid JSON: " : "yaml: invalid YAML: ") + err.Message);
    }
  }

  m::Syntax syntaxOf(std::string_view text) const {
    // The order matters: a format set by the caller wins, then the file's extension, and only then
    // the look of the text.
    if (opts_.Format == ManifestFormat::kJSON) return m::Syntax::kJSON;
    if (opts_.Format == ManifestFormat::kYAML) return m::Syntax::kYAML;
    // Extensions match in lower case only; for "a.JSON" or "<stdin>" the content decides.
    const std::string ext = std::filesystem::path(std::string(name_)).extension().string();
    if (ext == ".json") return m::Syntax::kJSON;
    if (ext == ".yaml" || ext == ".yml") return m::Syntax::kYAML;
    // Drops the byte order mark only from this local view, to find the first real character; the
    // parser still gets the whole text.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text that starts with a brace or bracket is read as JSON, so a YAML flow map without a
    // telling extension or a set format is held to JSON's rules.
    if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) return m::Syntax::kJSON;
    return m::Syntax::kYAML;
  }

  void problem(m::Pos where, std::string message) { problems_.push_back({at(name_, where), std::move(message)}); }

  // Takes a record whole or not at all: it is appended only if the kind, the shape and the
  // decoding are all in order; otherwise at least one problem is added.
  void record(const Node& n) {
    if (n.Kind != Node::Type::kObject) {
      return problem(
          n.Where, "a record is a map of keys, not " + std::string(n.Kind == Node::Type::kArray ? "a list inside a list"
                                                                   : n.Kind == Node::Type::kNull ? "null"
                                                                                                 : "a single value"));
    }
    ManifestKind kind{};
    if (!kindOf(n, kind)) return;
    const Shape& shape = recordShape(kind);
    ManifestRecord r;
    r.Kind = kind;
    r.Where = at(name_, n.Where);
    // The list already holds problems of other records, so only growth from this point on says
    // that this record is faulty.
    const std::size_t before = problems_.size();
    std::vector<m::Problem> found;
    std::vector<std::string> set;
    // Besides the problems, Check fills set with the names of the fields the record gives; they
    // end up in Fields, without the keys that only a manifest has.
    m::Check(n, shape, syntax_, found, &set);
    for (auto& p : found) problem(p.Where, std::move(p.Message));
    if (problems_.size() != before) return;
    for (auto& f : set) {
      if (!isExtra(kind, f)) r.Fields.push_back(std::move(f));
    }
    if (const Node* region = member(n, "region"); region != nullptr && kind != ManifestKind::kCloudlet) {
      r.Region = region->Text;
    }
    // Going through JSON lets YAML and JSON manifests share the reading rules of DecodeJSON, so a
    // record means the same in either syntax.
    const std::string json = m::ToJSON(n, shape, syntax_);
    Error err;
    switch (kind) {
      case ManifestKind::kApp:
        err = DecodeJSON(json, r.App);
        break;
      case ManifestKind::kAppInstance:
        err = DecodeJSON(json, r.AppInstance);
        break;
      case ManifestKind::kCloudlet:
        err = DecodeJSON(json, r.Cloudlet);
        // Copied so that code such as CheckManifest finds the region in the same place for each
        // kind.
        r.Region = r.Cloudlet.Region;
        // A null counts as if the key were absent. After a decoding error both extras are skipped,
        // so that error is the one reported.
        if (const Node* text = member(n, "manifest"); !err && text != nullptr && text->Kind != Node::Type::kNull) {
          r.CloudletManifest = text->Text;
        }
        if (const Node* usage = member(n, "usage"); !err && usage != nullptr && usage->Kind != Node::Type::kNull) {
          // Usage is created only when the key is given, so an absent usage stays distinct from
          // one whose values are all zero.
          r.Usage.emplace();
          err = internal::json::Unmarshal(m::ToJSON(*usage, m::ShapeOf<CloudletResourceUsage>(), syntax_), *r.Usage);
        }
        break;
    }
    if (err) return problem(n.Where, "cannot read the record: " + err.Message());
    out_.Records.push_back(std::move(r));
  }

  // Returns false only after adding a problem, so the caller can simply stop. A missing or null
  // "kind" is accepted when the options name one.
  bool kindOf(const Node& n, ManifestKind& kind) {
    const Node* k = member(n, "kind");
    if (k == nullptr || k->Kind == Node::Type::kNull) {
      if (opts_.Kind) {
        kind = *opts_.Kind;
        return true;
      }
      problem(n.Where, "the record has no \"kind\" (" + describeKinds(opts_.AllowCloudlets) + ")");
      return false;
    }
    for (ManifestKind c : {ManifestKind::kApp, ManifestKind::kAppInstance, ManifestKind::kCloudlet}) {
      // Kind names must match exactly, including case, and must be texts.
      if (k->Kind != Node::Type::kString || k->Text != ManifestKindName(c)) continue;
      // Leaves the loop for the general message below, which then lists only the kinds allowed:
      // "App or AppInstance".
      if (c == ManifestKind::kCloudlet && !opts_.AllowCloudlets) break;
      // The option is a restriction as well as a default: with Kind set to App, a record that says
      // AppInstance is refused.
      if (opts_.Kind && c != *opts_.Kind) {
        problem(k->Where, "\"kind\" is " + m::Quote(k->Text) + ", but only " +
                              std::string(ManifestKindName(*opts_.Kind)) + " records are taken here");
        return false;
      }
      kind = c;
      return true;
    }
    const std::string given = k->Kind == Node::Type::kString ? m::Quote(k->Text) : "a value that is not a text";
    problem(k->Where, "\"kind\" must be " + describeKinds(opts_.AllowCloudlets) + ", not " + given);
    return false;
  }

  // The name, options and both outputs are borrowed, so a reader must not outlive them; the
  // callers here use it as a temporary for one text.
  std::string_view name_;
  const ManifestReadOptions& opts_;
  Manifest& out_;
  std::vector<ManifestProblem>& problems_;
  m::Syntax syntax_ = m::Syntax::kJSON;
};

std::string tooLarge(std::size_t max) {
  // Whole mebibytes are shown as such: 3145728 gives "3 MiB", while 1500 gives "1500 bytes".
  const std::string bound =
      max % (std::size_t{1} << 20) == 0 ? std::to_string(max >> 20) + " MiB" : std::to_string(max) + " bytes";
  return "larger than the " + bound + " a manifest file may hold";
}

// The whole of path, or why not.
bool readFile(const std::string& path, std::size_t max, std::string& out, std::string& why) {
  // O_CLOEXEC keeps the descriptor from leaking into programs that another thread may start
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("cannot read it: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) why = std::string("cannot read it: ") + std::strerror(errno);
  if (ok && S_ISDIR(st.st_mode)) {
    ok = false;
    why = "is a directory, not a file";
  }
  // Refuses a large regular file before reading any of it. The check in the loop is still needed,
  // because a file can grow and a pipe or device has no useful size.
  if (ok && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max) {
    ok = false;
    why = tooLarge(max);
  }
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      why = std::string("cannot read it: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    // Tested before appending, so out never grows beyond max; a file of exactly max bytes passes.
    if (out.size() + static_cast<std::size_t>(n) > max) {
      ok = false;
      why = tooLarge(max);
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool readStream(std::istream& in, std::size_t max, std::string& out, std::string& why) {
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and puts the stream in a failed state, but its bytes
    // are in buf all the same; they must be taken before the loop tests the stream again.
    const auto n = static_cast<std::size_t>(in.gcount());
    if (out.size() + n > max) {
      why = tooLarge(max);
      return false;
    }
    out.append(buf, n);
  }
  // Reaching the end also sets the fail bit, so only bad() tells a real read error from a normal
  // end.
  if (in.bad()) {
    why = "cannot read it";
    return false;
  }
  return true;
}

bool isManifestFile(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".json" || ext == ".yaml" || ext == ".yml";
}

// The manifest files of a directory, in the order of their paths.
std::vector<std::string> filesOf(const std::string& dir, bool recursive, std::string& why) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  // Uses an error code of its own, so an entry that cannot be examined is skipped and does not end
  // the walk.
  auto take = [&](const fs::directory_entry& e) {
    std::error_code fec;
    if (e.is_regular_file(fec) && isManifestFile(e.path())) out.push_back(e.path().string());
  };
  if (recursive) {
    // The overloads with ec do not throw: an error in opening or advancing sets ec, ends the loop
    // and is reported below.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) take(*it);
  } else {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) take(*it);
  }
  if (ec) why = "cannot read the directory: " + ec.message();
  // The file system gives entries in no fixed order. Sorting makes the order of records and
  // problems repeatable, and with it which of two duplicates is called the first.
  std::sort(out.begin(), out.end());
  return out;
}

void readPath(const std::string& path, const ManifestReadOptions& opts, Manifest& out,
              std::vector<ManifestProblem>& problems) {
  std::string text;
  std::string why;
  // "-" means standard input; a file of that name can be given as "./-".
  if (path == "-") {
    if (!readStream(std::cin, opts.MaxFileBytes, text, why)) return problems.push_back({{"<stdin>"}, why});
    return FileReader("<stdin>", opts, out, problems).Read(text);
  }
  std::error_code ec;
  // With directories not allowed, or if the path cannot be examined, control goes on to readFile,
  // which words the problem.
  if (opts.Directories && std::filesystem::is_directory(path, ec)) {
    const auto files = filesOf(path, opts.Recursive, why);
    // If the walk broke off, none of the files already found are read, so a directory is not taken
    // in part.
    if (!why.empty()) return problems.push_back({{path}, why});
    // Reported as a problem, so a mistyped directory does not pass for an empty manifest.
    if (files.empty()) return problems.push_back({{path}, "the directory holds no .json, .yaml or .yml file"});
    // filesOf returns regular files with a manifest extension, so this recursion goes one level
    // down and no further.
    for (const auto& f : files) readPath(f, opts, out, problems);
    return;
  }
  if (!readFile(path, opts.MaxFileBytes, text, why)) return problems.push_back({{path}, why});
  FileReader(path, opts, out, problems).Read(text);
}

Result<Manifest> finish(Manifest m, std::vector<ManifestProblem> problems) {
  if (problems.empty()) {
    if (auto err = CheckManifest(m)) return Unexpected(std::move(err));
    return m;
  }
  // The whole-manifest checks of the records that could be read.
  if (auto err = CheckManifest(m); const auto* more = As<ManifestError>(err)) {
    // These follow the problems of reading. A record that failed to read is not in m, so it gets
    // no second complaint here. err lives until the end of the if, which keeps more valid during
    // the copy.
    problems.insert(problems.end(), more->Problems.begin(), more->Problems.end());
  }
  return Unexpected(Error(std::make_shared<ManifestError>(std::move(problems))));
}

// The key of a record as its messages name it, and as duplicates compare it.
std::string keyName(const ManifestRecord& r) {
  // Each case returns and kCloudlet falls out to the last line, so the function returns a value
  // whatever the enum holds.
  switch (r.Kind) {
    case ManifestKind::kApp:
      return m::KeyName(r.App.Key);
    case ManifestKind::kAppInstance:
      return m::KeyName(r.AppInstance.Key);
    case ManifestKind::kCloudlet:
      break;
  }
  return m::KeyName(r.Cloudlet.Key);
}

// The key parts a record must have, as (field, value) pairs.
std::vector<std::pair<const char*, const std::string*>> keyParts(const ManifestRecord& r) {
  // The pairs point into r, so they may be used only while the record lives.
  switch (r.Kind) {
    case ManifestKind::kApp:
      return {{"key.organization", &r.App.Key.Organization},
              {"key.name", &r.App.Key.Name},
              {"key.version", &r.App.Key.Version}};
    case ManifestKind::kAppInstance: {
      // An instance needs seven parts: its own organization and name, those of its cloudlet, and
      // the full key of the app it runs.
      const auto& i = r.AppInstance;
      return {{"key.organization", &i.Key.Organization},
              {"key.name", &i.Key.Name},
              {"key.cloudlet_key.organization", &i.Key.CloudletKey.Organization},
              {"key.cloudlet_key.name", &i.Key.CloudletKey.Name},
              {"app_key.organization", &i.AppKey.Organization},
              {"app_key.name", &i.AppKey.Name},
              {"app_key.version", &i.AppKey.Version}};
    }
    case ManifestKind::kCloudlet:
      break;
  }
  return {{"key.organization", &r.Cloudlet.Key.Organization}, {"key.name", &r.Cloudlet.Key.Name}};
}

}  // namespace

// kindOf compares the "kind" key with these names, so changing one changes which manifests are
// accepted as well as the messages.
std::string_view ManifestKindName(ManifestKind kind) {
  switch (kind) {
    case ManifestKind::kApp:
      return "App";
    case ManifestKind::kAppInstance:
      return "AppInstance";
    case ManifestKind::kCloudlet:
      break;
  }
  return "Cloudlet";
}

std::string SourcePos::String() const {
  // Without a line number only the file, or the name given in its place, is shown.
  if (Line <= 0) return File;
  return File + ": line " + std::to_string(Line) + ", column " + std::to_string(Column);
}

std::string ManifestProblem::String() const {
  const std::string where = Where.String();
  // A problem with no place at all is just its message, without a stray colon in front.
  return where.empty() ? Message : where + ": " + Message;
}

ManifestError::ManifestError(std::vector<ManifestProblem> problems) : Problems(std::move(problems)) {}

std::string ManifestError::Message() const {
  std::string out;
  // One line per problem, with newlines only between them and none at the end.
  for (const auto& p : Problems) {
    if (!out.empty()) out += '\n';
    out += p.String();
  }
  return out;
}

namespace {

// A record of kind with its member (the one kind names) set, appended.
template <typename T>
ManifestRecord& addRecord(std::vector<ManifestRecord>& records, ManifestKind kind, T ManifestRecord::*member, T value,
                          std::string region) {
  // The reference returned points into the vector, so adding another record may invalidate it. The
  // caller can use it at once to fill in more of the record.
  ManifestRecord& r = records.emplace_back();
  r.Kind = kind;
  r.*member = std::move(value);
  r.Region = std::move(region);
  return r;
}

}  // namespace

// Where stays unset for records added in code; messages then name them by their position in the
// list.
ManifestRecord& Manifest::Add(tolvane::App app, std::string region) {
  return addRecord(Records, ManifestKind::kApp, &ManifestRecord::App, std::move(app), std::move(region));
}

ManifestRecord& Manifest::Add(tolvane::AppInstance instance, std::string region) {
  return addRecord(Records, ManifestKind::kAppInstance, &ManifestRecord::AppInstance, std::move(instance),
                   std::move(region));
}

Result<Manifest> ReadManifest(const std::vector<std::string>& paths, const ManifestReadOptions& opts) {
  Manifest out;
  std::vector<ManifestProblem> problems;
  // Every path is read even if an earlier one failed, so the error covers all of them.
  for (const auto& p : paths) readPath(p, opts, out, problems);
  return finish(std::move(out), std::move(problems));
}

Result<Manifest> ReadManifest(std::istream& in, std::string_view name, const ManifestReadOptions& opts) {
  std::string text;
  std::string why;
  if (!readStream(in, opts.MaxFileBytes, text, why)) {
    // Nothing was parsed, so there are no records to check and the read problem is returned by
    // itself.
    return Unexpected(Error(std::make_shared<ManifestError>(std::vector<ManifestProblem>{{{std::string(name)}, why}})));
  }
  return ParseManifest(text, name, opts);
}

Result<Manifest> ParseManifest(std::string_view text, std::string_view name, const ManifestReadOptions& opts) {
  Manifest out;
  std::vector<ManifestProblem> problems;
  // Text handed over directly has not been through a bounded read, so the limit is applied here
  // before parsing.
  if (text.size() > opts.MaxFileBytes) {
    problems.push_back({{std::string(name)}, tooLarge(opts.MaxFileBytes)});
  } else {
    FileReader(name, opts, out, problems).Read(text);
  }
  return finish(std::move(out), std::move(problems));
}

Error CheckManifest(const Manifest& manifest, std::string_view region) {
  std::vector<ManifestProblem> problems;
  // Maps kind, region and key to the index of the first record that has them. The same key may
  // appear again under another kind or in another region.
  std::map<std::tuple<ManifestKind, std::string, std::string>, std::size_t> seen;
  for (std::size_t i = 0; i < manifest.Records.size(); ++i) {
    const ManifestRecord& r = manifest.Records[i];
    const std::string kind(ManifestKindName(r.Kind));
    std::string missing;
    for (const auto& [field, value] : keyParts(r)) {
      if (value->empty()) missing += (missing.empty() ? "" : ", ") + std::string("\"") + field + "\"";
    }
    if (!missing.empty()) {
      problems.push_back({m::PlaceOf(r, i), "the " + kind + " record has no " + missing});
      // A record with an incomplete key is not entered in seen, so two records with blank names
      // are reported as incomplete and not as duplicates of each other.
      continue;
    }
    // The argument fills in for records without a region. With "EU" passed in, a record without a
    // region clashes with one of the same kind and key marked "EU"; with an empty argument the two
    // are distinct.
    const std::string where = r.Region.empty() ? std::string(region) : r.Region;
    // emplace leaves an existing entry alone, so a third copy is also reported against the first
    // and not against the second.
    auto [it, fresh] = seen.emplace(std::make_tuple(r.Kind, where, keyName(r)), i);
    if (!fresh) {
      const auto& first = manifest.Records[it->second];
      problems.push_back(
          {m::PlaceOf(r, i), fmt::format("the {} {} {}is given twice; first at {}", kind, m::Quote(keyName(r)),
                                         where.empty() ? "" : "in region " + m::Quote(where) + " ",
                                         m::PlaceOf(first, it->second).String())});
    }
  }
  // An empty Error means that the manifest passed; a manifest without records does too.
  if (problems.empty()) return {};
  return Error(std::make_shared<ManifestError>(std::move(problems)));
}

}  // namespace v2
}  // namespace tolvane

namespace tolvane::internal::manifest {

// A record that came from no file is named by its place in the list, counted from 1: index 0 gives
// "record 1". Its line of 0 keeps SourcePos::String from adding a position.
SourcePos PlaceOf(const ManifestRecord& r, std::size_t index) {
  if (!r.Where.File.empty()) return r.Where;
  return {"record " + std::to_string(index + 1), 0, 0};
}

}  // namespace tolvane::internal::manifest
