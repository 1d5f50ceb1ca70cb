#pragma once
// A small libcurl client for the emulator's tests: one request per call,
// loopback only, proxies off.

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::emulator::test {

struct HttpReply {
  CURLcode Code = CURLE_OK;
  long Status = 0;
  std::string Body;
  std::string ContentType;
  std::string Error;  // libcurl's error text when Code is not CURLE_OK
  std::chrono::milliseconds Elapsed{0};
};

struct HttpRequest {
  std::string Method = "POST";
  std::string Token;  // sent as "Authorization: Bearer <token>" when not empty
  std::string ContentType = "application/json";
  std::vector<std::string> Headers;
  long TimeoutMs = 10000;
  std::string CAPem;      // trust this certificate for HTTPS
  bool Bodyless = false;  // send no body and no Content-Length
};

inline size_t appendBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

inline HttpReply Send(const std::string& url, std::string_view body, const HttpRequest& r = {}) {
  HttpReply out;
  CURL* h = curl_easy_init();
  char err[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  if (!r.ContentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + r.ContentType).c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Expect:");
  if (!r.Token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + r.Token).c_str());
  for (const auto& extra : r.Headers) headers = curl_slist_append(headers, extra.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, r.TimeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.Body);
  if (!r.Bodyless && r.Method != "GET") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (r.Method != "POST" || r.Bodyless) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.Method.c_str());
  curl_blob blob{};
  if (!r.CAPem.empty()) {
    blob.data = const_cast<char*>(r.CAPem.data());
    blob.len = r.CAPem.size();
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  const auto start = std::chrono::steady_clock::now();
  out.Code = curl_easy_perform(h);
  out.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.Status);
  char* ct = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) out.ContentType = ct;
  out.Error = err;
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return out;
}

// The non-empty lines of a body.
inline std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    if (end > start) out.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace tolvane::emulator::test
