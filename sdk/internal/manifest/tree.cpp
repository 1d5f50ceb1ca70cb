// The located tree of a manifest file: a strict JSON parser that keeps the
// place of every value (the library's reader, on simdjson, does not tell
// where a syntax error lies), and a tree built from yaml-cpp's parse events.

#include "internal/manifest/tree.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <sstream>
#include <utility>

namespace tolvane::internal::manifest {
namespace {

// Line starts of a text, for turning offsets into lines and columns.
class Lines {
 public:
  explicit Lines(std::string_view text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  [[nodiscard]] Pos At(std::size_t offset) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const auto line = static_cast<std::size_t>(it - starts_.begin());
    return {line, offset - *(it - 1) + 1};
  }

 private:
  std::vector<std::size_t> starts_;
};

void appendUTF8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

class JSONParser {
 public:
  JSONParser(std::string_view text, std::size_t maxNodes, ParseError& err)
      : s_(text), lines_(text), err_(err), left_(maxNodes) {}

  bool Values(std::vector<Node>& out) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // a byte order mark
    for (;;) {
      blanks();
      if (i_ == s_.size()) return true;
      Node n;
      if (!value(n, 0)) return false;
      out.push_back(std::move(n));
    }
  }

 private:
  bool fail(std::string message) {
    err_.Where = lines_.At(i_);
    err_.Message = std::move(message);
    return false;
  }
  [[nodiscard]] bool more() const { return i_ < s_.size(); }
  void blanks() {
    while (more() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  std::string unexpected(std::string_view wanted) {
    if (!more()) return "the text ends where " + std::string(wanted) + " should follow";
    return "expected " + std::string(wanted);
  }

  bool value(Node& n, int depth) {
    if (depth >= kMaxDepth) return fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    if (left_ == 0) return fail("more values than a manifest file may hold");
    --left_;
    if (!more()) return fail(unexpected("a value"));
    const std::size_t start = i_;
    n.Where = lines_.At(start);
    bool ok = false;
    switch (s_[i_]) {
      case '{':
        ok = object(n, depth);
        break;
      case '[':
        ok = array(n, depth);
        break;
      case '"':
        n.Kind = Node::Type::kString;
        ok = string(n.Text);
        break;
      case 't':
      case 'f':
      case 'n':
        ok = literal(n);
        break;
      default:
        ok = number(n);
    }
    if (ok) n.Raw = s_.substr(start, i_ - start);
    return ok;
  }

  bool literal(Node& n) {
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        n.Kind = word == "null" ? Node::Type::kNull : Node::Type::kBool;
        n.Plain = true;
        n.Text = std::string(word);
        return true;
      }
    }
    return fail("expected a value");
  }

  bool digits() {
    if (!more() || s_[i_] < '0' || s_[i_] > '9') return false;
    while (more() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return true;
  }
  bool number(Node& n) {
    const std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (more() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      i_ = start;
      return fail("expected a value");
    }
    if (more() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return fail("expected a digit after the decimal point");
    }
    if (more() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (more() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return fail("expected a digit in the exponent");
    }
    n.Kind = Node::Type::kNumber;
    n.Plain = true;
    n.Text = std::string(s_.substr(start, i_ - start));
    return true;
  }

  bool hex4(std::uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (!more()) return fail("the text ends inside a \\u escape");
      const char c = s_[i_];
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("expected four hexadecimal digits after \\u");
      }
      v = v * 16 + d;
      ++i_;
    }
    return true;
  }

  // A string at its opening quote, unescaped into out. Bytes that are not
  // UTF-8 are kept: the record reader decides what they read as.
  bool string(std::string& out) {
    ++i_;
    for (;;) {
      if (!more()) return fail("the text ends inside a string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail("a control character inside a string (escape it)");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (!more()) return fail("the text ends inside a string");
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            const std::size_t back = i_;
            i_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              i_ = back;  // a lone high half; the next escape stands alone
            }
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // half a surrogate pair
          appendUTF8(out, cp);
          break;
        }
        default:
          --i_;
          return fail("an unknown escape in a string");
      }
    }
  }

  bool object(Node& n, int depth) {
    n.Kind = Node::Type::kObject;
    ++i_;
    blanks();
    if (more() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!more() || s_[i_] != '"') return fail(unexpected("a key in double quotes"));
      Node::Key key;
      key.Where = lines_.At(i_);
      if (!string(key.Text)) return false;
      blanks();
      if (!more() || s_[i_] != ':') return fail(unexpected("':' after the key"));
      ++i_;
      blanks();
      Node v;
      if (!value(v, depth + 1)) return false;
      n.Keys.push_back(std::move(key));
      n.Values.push_back(std::move(v));
      blanks();
      if (more() && s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (!more() || s_[i_] != ',') return fail(unexpected("',' or '}'"));
      ++i_;
      blanks();
    }
  }

  bool array(Node& n, int depth) {
    n.Kind = Node::Type::kArray;
    ++i_;
    blanks();
    if (more() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Node v;
      if (!value(v, depth + 1)) return false;
      n.Values.push_back(std::move(v));
      blanks();
      if (more() && s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (!more() || s_[i_] != ',') return fail(unexpected("',' or ']'"));
      ++i_;
      blanks();
    }
  }

  std::string_view s_;
  Lines lines_;
  ParseError& err_;
  std::size_t left_;
  std::size_t i_ = 0;
};

// The located trees of yaml-cpp's parse events. Events rather than its node
// documents: yaml-cpp 0.7 never ends on some malformed text (a flow
// collection followed by a comma yields empty documents without end, each
// where the last began), which only the events let us notice and stop; and
// an alias is copied here, so the count of values bounds what aliases of
// aliases expand to.
class YAMLBuilder final : public YAML::EventHandler {
 public:
  struct Stop {
    ParseError Err;
  };

  YAMLBuilder(std::size_t maxNodes, std::vector<Node>& out) : left_(maxNodes), out_(out) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    // A document that begins where the last one began has read nothing.
    if (started_ && mark.pos <= lastStart_) stop(mark, "the YAML parser stopped advancing here");
    started_ = true;
    lastStart_ = mark.pos;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node n = leaf(mark);
    n.Kind = Node::Type::kNull;
    n.Plain = true;
    add(std::move(n), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) stop(mark, "an alias of no anchor");
    count(mark, it->second.second);
    add(it->second.first, 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node n = leaf(mark);
    n.Kind = Node::Type::kString;
    // "?" marks a plain scalar, "!" a quoted or block one; an explicit !!str
    // makes a text too, other tags leave the scalar to its field.
    n.Plain = tag != "!" && tag != "tag:yaml.org,2002:str";
    n.Text = value;
    add(std::move(n), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, Node::Type::kArray, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, Node::Type::kObject, anchor);
  }
  void OnMapEnd() override { close(); }

  static Pos at(const YAML::Mark& m) {
    if (m.is_null()) return {};
    return {static_cast<std::size_t>(m.line) + 1, static_cast<std::size_t>(m.column) + 1};
  }

 private:
  struct Open {
    Node N;
    YAML::anchor_t Anchor;
    std::size_t Size;  // values at its start, for the size of an anchored one
    bool WantKey;      // a map whose next value is a key
  };

  [[noreturn]] static void stop(const YAML::Mark& mark, std::string message) {
    throw Stop{{at(mark), std::move(message)}};
  }
  void count(const YAML::Mark& mark, std::size_t n) {
    if (n > left_) stop(mark, "more values than a manifest file may hold (through aliases?)");
    left_ -= n;
    made_ += n;
  }
  Node leaf(const YAML::Mark& mark) {
    count(mark, 1);
    Node n;
    n.Where = at(mark);
    return n;
  }
  void open(const YAML::Mark& mark, Node::Type kind, YAML::anchor_t anchor) {
    if (!stack_.empty() && stack_.back().WantKey) stop(mark, "a key must be a plain text, not a list or a map");
    if (stack_.size() + 1 >= static_cast<std::size_t>(kMaxDepth)) {
      stop(mark, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    Node n = leaf(mark);
    n.Kind = kind;
    stack_.push_back({std::move(n), anchor, made_ - 1, kind == Node::Type::kObject});
  }
  void close() {
    Open o = std::move(stack_.back());
    stack_.pop_back();
    add(std::move(o.N), o.Anchor, made_ - o.Size);
  }
  // A finished value: the document, or the next item, key or value of the
  // collection being built.
  void add(Node n, YAML::anchor_t anchor, std::size_t size = 1) {
    if (anchor != 0) anchors_[anchor] = {n, size};
    if (stack_.empty()) {
      out_.push_back(std::move(n));
      return;
    }
    Open& parent = stack_.back();
    if (parent.N.Kind == Node::Type::kArray) {
      parent.N.Values.push_back(std::move(n));
    } else if (parent.WantKey) {
      parent.N.Keys.push_back({n.Kind == Node::Type::kNull ? std::string() : std::move(n.Text), n.Where});
      parent.WantKey = false;
    } else {
      parent.N.Values.push_back(std::move(n));
      parent.WantKey = true;
    }
  }

  std::size_t left_;
  std::size_t made_ = 0;
  std::vector<Node>& out_;
  std::vector<Open> stack_;
  std::map<YAML::anchor_t, std::pair<Node, std::size_t>> anchors_;
  bool started_ = false;
  int lastStart_ = 0;
};

}  // namespace

bool ParseJSONValues(std::string_view text, std::size_t maxNodes, std::vector<Node>& out, ParseError& err) {
  return JSONParser(text, maxNodes, err).Values(out);
}

bool ParseYAMLDocuments(std::string_view text, std::size_t maxNodes, std::vector<Node>& out, ParseError& err) {
  std::istringstream in{std::string(text)};
  YAMLBuilder builder(maxNodes, out);
  try {
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(builder)) {
    }
    return true;
  } catch (const YAMLBuilder::Stop& s) {
    err = s.Err;
  } catch (const YAML::Exception& e) {
    err.Where = YAMLBuilder::at(e.mark);
    err.Message = e.msg.empty() ? std::string("not YAML") : e.msg;
  } catch (const std::exception& e) {
    err.Where = {};
    err.Message = std::string("cannot read the YAML: ") + e.what();
  }
  return false;
}

}  // namespace tolvane::internal::manifest
