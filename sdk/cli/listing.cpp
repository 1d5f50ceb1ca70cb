// Filtering, ordering and watching the lists that the list commands print.

#include "listing.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <numeric>
#include <string>
#include <utility>

#include "formats.hpp"
#include "output.hpp"
#include "report.hpp"
#include "tolvane/v2/json.hpp"

namespace vexlo {
namespace {

using namespace tolvane;

// Records with every field set, so that their JSON holds every field a
// record of their kind can have: what --sort-by may name.
App sample(const App*) {
  // The pointer only picks the overload and is not read; shapeOf passes null. The values do not
  // matter, but a field added to App has to be set here as well, or --sort-by may refuse it.
  App a;
  a.Message = a.Key.Organization = a.Key.Name = a.Key.Version = a.Deployment = a.ImageType = a.ImagePath =
      a.AccessPorts = a.DefaultFlavor.Name = a.DeploymentGenerator = a.DeploymentManifest = a.GlobalID = a.CreatedAt =
          a.UpdatedAt = "x";
  a.AllowServerless = true;
  a.ServerlessConfig = {1, 1, 1};
  a.RequiredOutboundConnections = std::vector<SecurityRule>{{1, 1, "x", "x"}};
  return a;
}

AppInstance sample(const AppInstance*) {
  AppInstance i;
  i.Message = i.Key.Organization = i.Key.Name = i.Key.CloudletKey.Organization = i.Key.CloudletKey.Name =
      i.AppKey.Organization = i.AppKey.Name = i.AppKey.Version = i.Flavor.Name = i.State = i.IngressURL = i.UniqueID =
          i.CreatedAt = i.UpdatedAt = "x";
  i.CloudletLoc = {1, 1};
  return i;
}

Cloudlet sample(const Cloudlet*) {
  Cloudlet c;
  c.Message = c.Key.Organization = c.Key.Name = c.IpSupport = c.State = c.Flavor.Name = c.PhysicalName = c.Region =
      c.NotifySrvAddr = "x";
  c.Location = {1, 1};
  c.NumDynamicIps = 1;
  return c;
}

// The record's JSON as a value; null when it cannot be encoded.
template <typename T>
Value valueOf(const T& record) {
  Value v;
  auto text = EncodeJSON(record);
  // DecodeJSON gives an error that is true on failure. A fresh null is returned instead of v,
  // which may be partly filled; in shaped such a record has no sort field and goes first.
  if (!text || DecodeJSON(*text, v)) return Value();
  return v;
}

bool equalsFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  // "ready" matches "Ready".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The filter and order of one list command, worked out once and used again in every round of
// --watch.
struct Shape {
  SortField Sort;
  std::string State;
};

template <typename T>
Shape shapeOf(const ListFlags& f) {
  Shape s;
  if (!f.SortBy.empty()) s.Sort = SortField(f.SortBy, valueOf(sample(static_cast<const T*>(nullptr))));
  s.State = f.State;
  return s;
}

template <typename T>
std::vector<T> shaped(std::vector<T> records, const Shape& s) {
  // Record types without a State member skip the filter at compile time, so the same template
  // serves them.
  if constexpr (requires(T r) { r.State; }) {
    if (!s.State.empty()) {
      std::erase_if(records, [&s](const T& r) { return !equalsFold(r.State, s.State); });
    }
  }
  if (s.Sort.Empty()) return records;
  // Each record is encoded once here, not at each comparison.
  std::vector<Value> values;
  values.reserve(records.size());
  for (const auto& r : records) values.push_back(valueOf(r));
  // Sorts positions and not records: names c, a, b give the order 1, 2, 0, and so a, b, c below.
  // Equal fields keep the order in which the records were fetched.
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return SortField::Less(s.Sort.In(values[a]), s.Sort.In(values[b]));
  });
  std::vector<T> out;
  out.reserve(records.size());
  for (const std::size_t i : order) out.push_back(std::move(records[i]));
  return out;
}

bool tableForm(const OutputOptions& o) { return o.Form == Format::kTable || o.Form == Format::kWide; }

template <typename T>
int once(const Context& ctx, const Shape& s, const OutputOptions& o, const Fetch<T>& fetch) {
  auto got = fetch();
  if (!got) return Failed(ctx, got.error());
  const std::vector<T> records = shaped(std::move(*got), s);
  const int rc = Print(Render(records, true, o));
  // The JSON forms say "empty" themselves ([]).
  if (rc == kExitOK && records.empty() && (tableForm(o) || o.Form == Format::kName)) Note("No resources found");
  return rc;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Each piece keeps its newline, so pieces can be joined again as they are: a text of two lines
    // gives two pieces, the last without a newline if text has none there. They are views into
    // text, which must outlive them.
    out.push_back(text.substr(0, end == std::string_view::npos ? text.size() : end + 1));
    text.remove_prefix(out.back().size());
  }
  return out;
}

// The records that are new or changed since shown, what was printed last
// (key to JSON): their table rows (after the header the first time), or
// each of them in the chosen form. A record that is gone is noted.
template <typename T>
Result<std::string> changes(const std::vector<T>& records, std::map<std::string, std::string>& shown, bool first,
                            const OutputOptions& o) {
  std::map<std::string, std::string> now;
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string key = KeyName(records[i].Key);
    // A record that cannot be encoded counts as empty text: it is printed when first seen and not
    // again while that lasts.
    std::string json = EncodeJSON(records[i]).value_or("");
    auto it = shown.find(key);
    if (it == shown.end() || it->second != json) changed.push_back(i);
    now[key] = std::move(json);
  }
  for (const auto& [key, json] : shown) {
    if (now.count(key) == 0) Note(fmt::format("{} is gone", key));
  }
  // Replaced only after the loop above, which needs the old keys to find what is gone.
  shown = std::move(now);

  std::string out;
  if (tableForm(o)) {
    // Rows of the whole table, so they line up with its header.
    auto table = Render(records, true, o);
    if (!table) return table;
    const auto lines = linesOf(*table);
    // Record i is on line i plus header: with a header, a change in record 2 prints lines[3].
    const std::size_t header = o.NoHeaders ? 0 : 1;
    if (lines.size() != records.size() + header) return table;  // not one line per row: all of it
    if (first && header == 1) out += lines.front();
    for (const std::size_t i : changed) out += lines[header + i];
    return out;
  }
  for (const std::size_t i : changed) {
    auto text = Render(std::vector<T>{records[i]}, false, o);
    if (!text) return text;
    out += *text;
  }
  return out;
}

template <typename T>
int watch(const Context& ctx, const Shape& s, std::chrono::nanoseconds interval, const OutputOptions& o,
          const Fetch<T>& fetch) {
  // On a terminal the whole list is drawn again; elsewhere (a file, a pipe)
  // only what changed is added.
  const bool redraw = ::isatty(1) == 1;
  std::map<std::string, std::string> shown;
  for (bool first = true;; first = false) {
    auto got = fetch();
    if (!got) return Failed(ctx, got.error());
    const std::vector<T> records = shaped(std::move(*got), s);
    Result<std::string> text = redraw ? Render(records, true, o) : changes(records, shown, first, o);
    // Moves the cursor home and clears the screen. It is part of the text, so clearing and drawing
    // go out in one Print.
    if (text && redraw) text->insert(0, "\033[H\033[2J");
    // A round with no changes prints nothing, but an error must still reach Print, whose code then
    // ends the watch.
    if (!text || !text->empty()) {
      if (const int rc = Print(text)) return rc;
    }
    // Ctrl-C inside a CallScope cancels the context and so ends the sleep with an error; the loop
    // has no end condition of its own.
    if (Error err = ctx.Sleep(interval)) return Failed(ctx, err);
  }
}

template <typename T>
int list(const Context& ctx, const ListFlags& f, const OutputOptions& o, const Fetch<T>& fetch) {
  // The shape comes first so that a wrong --sort-by is refused before anything is fetched.
  const Shape s = shapeOf<T>(f);
  if (!f.Watch) return once(ctx, s, o, fetch);
  const auto interval = ParseDurationFlag("--interval", f.Interval);
  // With 0 the loop would call the controller without a pause. --interval is not looked at without
  // --watch.
  if (interval <= std::chrono::nanoseconds::zero()) Usage("--interval must be more than 0");
  return watch(ctx, s, interval, o, fetch);
}

}  // namespace

void AddListFlags(CLI::App* cmd, ListFlags& f, bool state) {
  cmd->add_option("--sort-by", f.SortBy, "order by a field of the JSON record, e.g. key.name");
  if (state) cmd->add_option("--state", f.State, "only instances in this state, e.g. Ready");
  cmd->add_flag("-w,--watch", f.Watch, "list again every --interval until Ctrl-C");
  cmd->add_option("--interval", f.Interval, "time between lists of --watch (default 2s)");
}

// The templates stay private to this file; these overloads are the record types that List takes.
// Another type needs its own sample, too.
int List(const Context& ctx, const ListFlags& f, const OutputOptions& o, const Fetch<App>& fetch) {
  return list(ctx, f, o, fetch);
}
int List(const Context& ctx, const ListFlags& f, const OutputOptions& o, const Fetch<AppInstance>& fetch) {
  return list(ctx, f, o, fetch);
}
int List(const Context& ctx, const ListFlags& f, const OutputOptions& o, const Fetch<Cloudlet>& fetch) {
  return list(ctx, f, o, fetch);
}

}  // namespace vexlo
