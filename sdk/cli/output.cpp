// Tables, wire JSON and key lines for the records vexlo shows.

#include "output.hpp"

#include "escape.hpp"
#include "tolvane/v2/json.hpp"
#include "tolvane/v2/terminal.hpp"
#include "tolvane/v2/value.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace vexlo {

using tolvane::Result;

namespace {

using Row = std::vector<std::string>;

// Columns padded to their widest cell, three blanks apart; the last is not
// padded. Each cell is escaped, so no text can forge a row.
std::string table(const Row& header, std::vector<Row> rows, bool noHeaders) {
  for (auto& r : rows) {
    for (auto& cell : r) cell = tolvane::EscapeControls(cell);
  }
  std::vector<std::size_t> width(header.size(), 0);
  auto measure = [&](const Row& r) {
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  };
  if (!noHeaders) measure(header);
  for (const auto& r : rows) measure(r);
  std::string out;
  auto line = [&](const Row& r) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      if (i + 1 < r.size()) out.append(width[i] - r[i].size() + 3, ' ');
    }
    // Empty cells at the end leave no blanks behind.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out.push_back('\n');
  };
  if (!noHeaders) line(header);
  for (const auto& r : rows) line(r);
  return out;
}

Result<std::string> json(Result<std::string> compact) {
  // A failed encoding passes through unchanged, so callers can hand over the result of EncodeJSON
  // unchecked.
  if (!compact) return compact;
  auto out = tolvane::IndentJSON(*compact);
  if (out) out->push_back('\n');
  return out;
}

// The records in the requested form; columns(record, wide) gives a table row.
template <typename T, typename Columns, typename Key>
Result<std::string> render(const std::vector<T>& records, bool list, const OutputOptions& o, const Row& header,
                           const Row& wideHeader, Columns columns, Key key) {
  switch (o.Form) {
    case Format::kJSON:
      if (list) return json(tolvane::EncodeJSON(records));
      return json(tolvane::EncodeJSON(records.front()));
    case Format::kName: {
      std::string out;
      for (const auto& r : records) out += key(r) + "\n";
      return out;
    }
    case Format::kTable:
    case Format::kWide:
      break;
  }
  const bool wide = o.Form == Format::kWide;
  std::vector<Row> rows;
  rows.reserve(records.size());
  for (const auto& r : records) rows.push_back(columns(r, wide));
  return table(wide ? wideHeader : header, std::move(rows), o.NoHeaders);
}

// The -o json and -o name forms of a reply about one cloudlet; nothing for the tables.
template <typename T>
std::optional<Result<std::string>> jsonOrName(const T& reply, const tolvane::CloudletKey& key, const OutputOptions& o) {
  if (o.Form == Format::kJSON) return json(tolvane::EncodeJSON(reply));
  if (o.Form == Format::kName) return KeyName(key) + "\n";
  // An empty optional tells the caller to build its table. A failed encoding is a filled optional
  // holding an error, so it is returned and does not fall through to the table.
  return std::nullopt;
}

// The first row is taken by value, so the caller's header stays short for the plain table.
Row with(Row a, const Row& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

Result<std::string> Render(const std::vector<tolvane::App>& v, bool list, const OutputOptions& o) {
  const Row header = {"ORGANIZATION", "NAME", "VERSION", "DEPLOYMENT"};
  return render(
      v, list, o, header, with(header, {"IMAGE-TYPE", "IMAGE", "FLAVOR"}),
      [](const tolvane::App& a, bool wide) {
        // The cells follow the header's order: four here, and three more in the wide form to match
        // the seven wide headings.
        Row r = {a.Key.Organization, a.Key.Name, a.Key.Version, a.Deployment};
        return wide ? with(r, {a.ImageType, a.ImagePath, a.DefaultFlavor.Name}) : r;
      },
      [](const tolvane::App& a) { return KeyName(a.Key); });
}

Result<std::string> Render(const std::vector<tolvane::AppInstance>& v, bool list, const OutputOptions& o) {
  const Row header = {"ORGANIZATION", "NAME", "CLOUDLET-ORG", "CLOUDLET", "STATE"};
  return render(
      v, list, o, header, with(header, {"APP", "FLAVOR", "INGRESS-URL"}),
      [](const tolvane::AppInstance& i, bool wide) {
        Row r = {i.Key.Organization, i.Key.Name, i.Key.CloudletKey.Organization, i.Key.CloudletKey.Name, i.State};
        // The app's three key parts share one cell through KeyName, so three cells are added to
        // match three headings.
        return wide ? with(r, {KeyName(i.AppKey), i.Flavor.Name, i.IngressURL}) : r;
      },
      [](const tolvane::AppInstance& i) { return KeyName(i.Key); });
}

Result<std::string> Render(const std::vector<tolvane::Cloudlet>& v, bool list, const OutputOptions& o) {
  const Row header = {"ORGANIZATION", "NAME", "STATE"};
  return render(
      v, list, o, header, with(header, {"REGION", "LATITUDE", "LONGITUDE", "FLAVOR"}),
      [](const tolvane::Cloudlet& c, bool wide) {
        Row r = {c.Key.Organization, c.Key.Name, c.State};
        // Table cells are strings, so the coordinates are formatted here; the JSON form encodes
        // the record itself.
        return wide ? with(r, {c.Region, fmt::format("{}", c.Location.Latitude),
                               fmt::format("{}", c.Location.Longitude), c.Flavor.Name})
                    : r;
      },
      [](const tolvane::Cloudlet& c) { return KeyName(c.Key); });
}

Result<std::string> Render(const tolvane::CloudletManifest& m, const tolvane::CloudletKey& key,
                           const OutputOptions& o) {
  if (auto text = jsonOrName(m, key, o)) return *text;
  Row r = {key.Organization, key.Name, m.LastModified.Format(), std::to_string(m.Manifest.size())};
  std::string out = table({"ORGANIZATION", "NAME", "LAST-MODIFIED", "BYTES"}, {r}, o.NoHeaders);
  // The wide form adds the manifest itself.
  if (o.Form == Format::kWide) {
    out += "\n" + EscapeLines(m.Manifest);
    if (!m.Manifest.empty() && m.Manifest.back() != '\n') out.push_back('\n');
  }
  return out;
}

Result<std::string> Render(const tolvane::CloudletResourceUsage& u, const tolvane::CloudletKey& key,
                           const OutputOptions& o) {
  if (auto text = jsonOrName(u, key, o)) return *text;
  std::vector<Row> rows;
  // Usage may be unset; the table then has a header and no rows, or is empty when NoHeaders is set
  // too.
  if (u.Usage) {
    for (const auto& [resource, value] : *u.Usage) rows.push_back({resource, tolvane::FormatValue(value)});
  }
  return table({"RESOURCE", "VALUE"}, rows, o.NoHeaders);
}

bool WriteStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure, since retrying with no progress could loop for ever. Part
    // of the text may already be out when false is returned.
    if (n <= 0) return false;
    // If 60 of 100 bytes were taken, the next round writes the remaining 40.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vexlo
