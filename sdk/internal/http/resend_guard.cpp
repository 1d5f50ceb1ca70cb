// The refusal of a resend once any byte of the request went out.

#include "internal/http/resend_guard.hpp"

namespace tolvane::internal::http {

int ResendGuard::onRequest(void* self, char* /*remoteIP*/, char* /*localIP*/, int /*remotePort*/,
                           int /*localPort*/) noexcept {
  auto* g = static_cast<ResendGuard*>(self);
  if (g->Requests++ == 0 || *g->AnswerStatus != 0) return CURL_PREREQFUNC_OK;
  long written = 0;  // libcurl adds up what every sending of the hop wrote
  if (curl_easy_getinfo(g->Easy, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK || written == 0) {
    return CURL_PREREQFUNC_OK;
  }
  g->Refused = true;
  g->Cause = g->ErrorBuffer != nullptr && g->ErrorBuffer[0] != '\0';
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace tolvane::internal::http
