// The loop that runs the transfers of one multi handle: adopting the ones
// other threads bring, libcurl's steps, the owners' checks, and the hand-over
// of the driving to a thread whose transfer still runs.

#include "internal/http/multi_loop.hpp"

#include <algorithm>

namespace tolvane::internal::http {

MultiLoop::MultiLoop(long maxConnects) : multi_(curl_multi_init()) {
  if (multi_ != nullptr) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, maxConnects);
}

MultiLoop::~MultiLoop() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void MultiLoop::Run(LoopTransfer& t) {
  t.Code = CURLE_OK;
  t.MultiCode = CURLM_OK;
  t.OwnErr = Error();
  t.done_ = false;
  t.attached_ = false;
  t.ended_ = false;
  t.Watch.Owners = &owners_;
  if (multi_ == nullptr) {
    t.MultiCode = CURLM_OUT_OF_MEMORY;
    return;
  }
  // The handle is on no multi handle yet: its owner may still set it up.
  curl_easy_setopt(t.Easy, CURLOPT_SOCKOPTFUNCTION, &SocketWatch::onSockopt);
  curl_easy_setopt(t.Easy, CURLOPT_SOCKOPTDATA, &t.Watch);
  curl_easy_setopt(t.Easy, CURLOPT_CLOSESOCKETFUNCTION, &SocketOwners::onClose);
  curl_easy_setopt(t.Easy, CURLOPT_CLOSESOCKETDATA, &owners_);
  // A cancellation wakes the poll at once, whichever thread drives it; a
  // deadline merely passing does not, so each check also bounds the poll.
  Context::Registration wake = t.Ctx.OnCancel([this] { curl_multi_wakeup(multi_); });
  std::unique_lock lock(mu_);
  t.next_ = waiting_;
  waiting_ = &t;
  while (!t.done_) {
    if (!driving_) {
      driving_ = true;
      drive(lock, t);
    } else {
      // The driver adopts t as soon as its poll returns.
      curl_multi_wakeup(multi_);
      t.turn_.wait(lock, [&] { return t.done_ || !driving_; });
    }
  }
}

void MultiLoop::detach(LoopTransfer& t) {
  // Removing an unfinished transfer also closes its connection.
  if (t.attached_) curl_multi_remove_handle(multi_, t.Easy);
  t.attached_ = false;
  owners_.Release(t.Watch);
}

void MultiLoop::drive(std::unique_lock<std::mutex>& lock, LoopTransfer& own) {
  CURLMcode failed = CURLM_OK;  // the loop broke: every transfer on it ends
  for (;;) {
    LoopTransfer* adopted = waiting_;
    waiting_ = nullptr;
    lock.unlock();

    // Every adopted transfer joins the active ones, so that one the multi
    // handle refused ends with the rest below.
    while (adopted != nullptr) {
      LoopTransfer* w = adopted;
      adopted = w->next_;
      if (CURLMcode mc = curl_multi_add_handle(multi_, w->Easy); mc != CURLM_OK) {
        w->MultiCode = mc;
        w->ended_ = true;
      } else {
        w->attached_ = true;
      }
      w->next_ = active_;
      active_ = w;
    }

    int running = 0;
    if (failed == CURLM_OK) failed = curl_multi_perform(multi_, &running);
    int pollMs = 1000;
    if (failed != CURLM_OK) {
      for (LoopTransfer* a = active_; a != nullptr; a = a->next_) {
        if (!a->ended_) a->MultiCode = failed;
        a->ended_ = true;
      }
    } else {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        for (LoopTransfer* a = active_; a != nullptr; a = a->next_) {
          if (a->Easy != msg->easy_handle || a->ended_) continue;
          a->Code = msg->data.result;
          a->ended_ = true;
          break;
        }
      }
      for (LoopTransfer* a = active_; a != nullptr; a = a->next_) {
        if (a->ended_) continue;
        LoopTransfer::Verdict v;
        try {
          v = a->Check();
        } catch (...) {
          // It runs on the thread of another transfer: the failure is its own.
          a->MultiCode = CURLM_OUT_OF_MEMORY;
          v.Stop = true;
        }
        if (v.Stop) {
          a->OwnErr = std::move(v.Err);
          a->ended_ = true;
        } else {
          pollMs = std::min(pollMs, std::max(0, v.PollMs));
        }
      }
    }
    // The ended ones leave the active list for a list of their own.
    LoopTransfer* ended = nullptr;
    for (LoopTransfer** link = &active_; *link != nullptr;) {
      LoopTransfer* a = *link;
      if (!a->ended_) {
        link = &a->next_;
        continue;
      }
      *link = a->next_;
      detach(*a);
      a->next_ = ended;
      ended = a;
    }

    lock.lock();
    while (ended != nullptr) {
      LoopTransfer* e = ended;
      ended = e->next_;
      e->next_ = nullptr;
      e->done_ = true;
      // Under the lock: once it sees done_, the owner may destroy e.
      if (e != &own) e->turn_.notify_one();
    }
    if (own.done_) {
      driving_ = false;
      // A thread whose transfer still runs takes over.
      if (LoopTransfer* next = active_ != nullptr ? active_ : waiting_; next != nullptr) next->turn_.notify_one();
      return;
    }
    if (waiting_ != nullptr || failed != CURLM_OK) continue;
    lock.unlock();
    if (CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, pollMs, nullptr); mc != CURLM_OK) failed = mc;
    lock.lock();
  }
}

}  // namespace tolvane::internal::http
