// The located tree of a manifest file: a strict JSON parser that keeps the
// place of every value (the library's reader, on simdjson, does not tell
// where a syntax error lies), and the conversion of yaml-cpp's documents.

#include "internal/manifest/tree.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <exception>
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
  JSONParser(std::string_view text, ParseError& err) : s_(text), lines_(text), err_(err) {}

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
  std::size_t i_ = 0;
};

// yaml-cpp's documents as located trees. An alias is the node it names, so
// it is walked again each time it is used; the count of nodes bounds that.
class YAMLConverter {
 public:
  YAMLConverter(std::size_t maxNodes, ParseError& err) : left_(maxNodes), err_(err) {}

  bool Convert(const YAML::Node& y, Node& out, int depth) {
    out.Where = at(y.Mark());
    if (depth >= kMaxDepth) return fail(out.Where, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    if (left_ == 0) return fail(out.Where, "the document expands to too many values (through its aliases?)");
    --left_;
    switch (y.Type()) {
      case YAML::NodeType::Map:
        out.Kind = Node::Type::kObject;
        for (auto it = y.begin(); it != y.end(); ++it) {
          Node::Key key;
          key.Where = at(it->first.Mark());
          if (!it->first.IsScalar()) return fail(key.Where, "a key must be a plain text, not a list or a map");
          key.Text = it->first.Scalar();
          Node v;
          if (!Convert(it->second, v, depth + 1)) return false;
          out.Keys.push_back(std::move(key));
          out.Values.push_back(std::move(v));
        }
        return true;
      case YAML::NodeType::Sequence:
        out.Kind = Node::Type::kArray;
        for (const auto& item : y) {
          Node v;
          if (!Convert(item, v, depth + 1)) return false;
          out.Values.push_back(std::move(v));
        }
        return true;
      case YAML::NodeType::Scalar: {
        out.Kind = Node::Type::kString;
        const std::string& tag = y.Tag();
        // "?" marks a plain scalar, "!" a quoted or block one; an explicit
        // !!str makes a text too, other tags leave the scalar to its field.
        out.Plain = tag != "!" && tag != "tag:yaml.org,2002:str";
        out.Text = y.Scalar();
        return true;
      }
      default:
        out.Kind = Node::Type::kNull;
        out.Plain = true;
        return true;
    }
  }

  static Pos at(const YAML::Mark& m) {
    if (m.is_null()) return {};
    return {static_cast<std::size_t>(m.line) + 1, static_cast<std::size_t>(m.column) + 1};
  }

 private:
  bool fail(Pos where, std::string message) {
    err_.Where = where;
    err_.Message = std::move(message);
    return false;
  }

  std::size_t left_;
  ParseError& err_;
};

}  // namespace

bool ParseJSONValues(std::string_view text, std::vector<Node>& out, ParseError& err) {
  return JSONParser(text, err).Values(out);
}

bool ParseYAMLDocuments(std::string_view text, std::size_t maxNodes, std::vector<Node>& out, ParseError& err) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    err.Where = YAMLConverter::at(e.mark);
    err.Message = e.msg.empty() ? std::string("not YAML") : e.msg;
    return false;
  } catch (const std::exception& e) {
    err.Where = {};
    err.Message = std::string("cannot read the YAML: ") + e.what();
    return false;
  }
  YAMLConverter convert(maxNodes, err);
  for (const YAML::Node& d : docs) {
    Node n;
    try {
      if (!convert.Convert(d, n, 0)) return false;
    } catch (const std::exception& e) {
      err.Where = YAMLConverter::at(d.Mark());
      err.Message = std::string("cannot read the YAML: ") + e.what();
      return false;
    }
    out.push_back(std::move(n));
  }
  return true;
}

}  // namespace tolvane::internal::manifest
