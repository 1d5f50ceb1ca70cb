// Reading -f files, token files and standard input.

#include "files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "tolvane/v2/error.hpp"

namespace vexlo {
namespace {

tolvane::Result<std::string> readStream(std::istream& in) {
  std::string out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return tolvane::Unexpected(tolvane::NewError("read failed"));
  return out;
}

bool gStdinTaken = false;

}  // namespace

std::string ReadStdin(std::string_view what) {
  if (gStdinTaken) Usage(fmt::format("{} and another input cannot both come from standard input", what));
  gStdinTaken = true;
  auto text = readStream(std::cin);
  if (!text) Usage(fmt::format("{}: cannot read standard input", what));
  return *text;
}

std::string ReadFile(const std::string& path) {
  if (path == "-") return ReadStdin("-f -");
  std::ifstream in(path, std::ios::binary);
  if (!in) Usage(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  auto text = readStream(in);
  if (!text) Usage(fmt::format("cannot read {}", path));
  return *text;
}

std::string ReadTokenFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Usage(fmt::format("--token-file: cannot read {}: {}", path, std::strerror(errno)));
  auto text = readStream(in);
  const std::string token = text ? FirstLine(*text) : "";
  if (token.empty()) Usage(fmt::format("--token-file: {} holds no token", path));
  return token;
}

std::string FirstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace vexlo
