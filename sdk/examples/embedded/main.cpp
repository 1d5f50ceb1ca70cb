// Built with tolvane as a part of the project: the library links, and the
// version it reports is the one its header was made with.
#include <tolvane/v2/tolvane.hpp>

#include <cstdio>

int main() {
  auto client = tolvane::NewClient("http://127.0.0.1:9/");
  std::printf("embedded: tolvane %.*s, client for %s\n", static_cast<int>(tolvane::Version().size()),
              tolvane::Version().data(), client->BaseURL.c_str());
  return tolvane::Version() == TOLVANE_VERSION_STRING && client->BaseURL == "http://127.0.0.1:9" ? 0 : 1;
}
