#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace velna::testing {

// A server's end of one accepted connection: plain TCP, or TLS over it.
// Used by one connection thread only; Close() is safe from any thread and
// wakes a Read() or Write() blocked in it.
class ServerStream {
 public:
  virtual ~ServerStream() = default;

  // Reads up to `size` bytes. Returns the count, 0 when the peer closed its
  // side, -1 on an error (including the server stopping).
  virtual ssize_t Read(char* buffer, size_t size) = 0;

  // Writes every byte; false on an error (peer gone, server stopping).
  virtual bool Write(const char* data, size_t size) = 0;
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }

  // The connected socket.
  virtual int fd() const = 0;

  // Whether bytes that arrived on the socket were already taken from it and
  // wait in the stream (a TLS record read ahead): the socket then does not
  // show them as readable.
  virtual bool HasBufferedInput() const { return false; }
};

// Plain TCP stream over a connected socket that the caller keeps open.
std::unique_ptr<ServerStream> MakePlainStream(int fd);

}  // namespace velna::testing
