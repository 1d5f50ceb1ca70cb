// Built with pkg-config alone: g++ -std=c++20 client_only.cpp $(pkg-config --cflags --libs tolvane)
#include <tolvane/v2/tolvane.hpp>

#include <cstdio>

int main() {
  auto client = tolvane::NewClient("http://127.0.0.1:9/");
  std::printf("consumer: client for %s\n", client->BaseURL.c_str());
  return client->BaseURL == "http://127.0.0.1:9" ? 0 : 1;
}
