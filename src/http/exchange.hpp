#pragma once
// What one connection's request loop decides by, apart from the socket and the clock: whether the
// current request's body is still the handler's to read (and so not the client watch's), whether
// reading it broke and how the connection answers then, whether the client has ended its side,
// and whether the server is draining. The coroutine (server_connection.cpp) moves the bytes and
// tells this object what happened; the object says what comes next. No I/O: a unit test drives
// it without sockets.
#include <optional>

namespace kv::http {

class Exchange {
 public:
  // A new request; its body is still on the wire or not.
  void begin(bool bodyPending) {
    bodyOpen_ = bodyPending;
    broken_ = false;
    refusal_.reset();
  }

  // The handler's body read is over: it arrived whole, or was refused as too large (the handler
  // answers). Either way the socket is the client watch's again.
  void bodySettled() { bodyOpen_ = false; }
  // The body could not be read: the connection answers with the plain-text refusal of that
  // status instead of the handler, or, with none (the client is gone), not at all.
  void bodyBroke(std::optional<unsigned> refusal) {
    bodyOpen_ = false;
    broken_ = true;
    refusal_ = refusal;
  }
  // The client's end of stream has been read: no further read would complete.
  void peerEnded() { peerEnded_ = true; }
  void drain() { draining_ = true; }

  // Whether the handler's body read may still use the socket, so that the client watch must wait.
  bool bodyOpen() const { return bodyOpen_; }
  // Whether the watch on the client may read the socket once the body has settled: not after a
  // broken body, whose connection answers for itself and closes.
  bool watchMayRead() const { return !bodyOpen_ && !broken_; }

  struct Broken {
    std::optional<unsigned> refusal;  // the status answered; none: nobody to answer
    unsigned traced() const { return refusal.value_or(499); }
  };
  // Set when the body broke: the connection ends after answering it so.
  std::optional<Broken> broken() const { return broken_ ? std::optional<Broken>(Broken{refusal_}) : std::nullopt; }

  bool draining() const { return draining_; }
  // Whether the answer lets the connection stay open (no "Connection: close").
  bool keepsAlive(bool requestKeepsAlive) const { return requestKeepsAlive && !draining_; }
  // Whether the loop reads a next request once the answer went out.
  bool continues(bool written, bool requestKeepsAlive) const {
    return written && requestKeepsAlive && !peerEnded_ && !draining_;
  }

 private:
  bool bodyOpen_ = false;
  bool broken_ = false;
  std::optional<unsigned> refusal_;
  bool peerEnded_ = false;
  bool draining_ = false;
};

}  // namespace kv::http
