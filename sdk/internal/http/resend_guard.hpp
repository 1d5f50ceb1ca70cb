#pragma once
// The guard against libcurl's own second sending of a request. When a kept
// connection ends before any answer, libcurl sends the request again on a new
// one by itself, unseen by the attempt loop. That is harmless only when no
// byte of it went out the first time (the write found the connection dead);
// once bytes went out, the controller may have read the request and acted on
// it. Such a second sending ends the transfer instead, and the attempt fails
// as on a new connection, for the retry loop to decide. A resend after an
// answer (to a 417 for an Expect the request asked for) is one the server
// asked for, and goes.

#include <curl/curl.h>

#include <string_view>

namespace tolvane::internal::http {

// What the attempt says when the guard refused a resend and libcurl had given
// no reason of its own: what libcurl says of a new connection closed without
// an answer.
inline constexpr std::string_view kEmptyReply = "Empty reply from server";

struct ResendGuard {
  // Fixed for the handle's life: the handle, its error buffer, and the status
  // of the hop's answer so far (0: none yet).
  CURL* Easy = nullptr;
  const char* ErrorBuffer = nullptr;
  const long* AnswerStatus = nullptr;

  int Requests = 0;  // the times libcurl set out to send the hop's request
  bool Refused = false;
  bool Cause = false;  // libcurl had written why into the error buffer

  // Before each hop.
  void Start() {
    Requests = 0;
    Refused = Cause = false;
  }
  // The guard refused a resend without a reason from libcurl: the attempt
  // fails with kEmptyReply.
  [[nodiscard]] bool RefusedSilently() const { return Refused && !Cause; }

  // libcurl's CURLOPT_PREREQFUNCTION, called each time it is about to send
  // the request, with the guard as its data.
  static int onRequest(void* self, char* remoteIP, char* localIP, int remotePort, int localPort) noexcept;
};

}  // namespace tolvane::internal::http
