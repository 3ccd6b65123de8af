// An HTTP response as the handlers build it, independent of the server library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor {

// Where a streamed reply writes its body while the connection stays open.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Sends bytes to the client at once; false when the client is gone.
  virtual bool write(std::string_view bytes) = 0;
  // True once the client has closed its side; lets an idle stream notice a departed client.
  virtual bool client_gone() = 0;
};

// An open regular file sent as a reply's body: read as the client takes it, a piece at a time
// and from any offset a range asks for, never held whole. Owns the descriptor.
struct ReplyFile {
  ReplyFile(int fd, uint64_t size) : fd(fd), size(size) {}
  ~ReplyFile();
  ReplyFile(const ReplyFile&) = delete;
  ReplyFile& operator=(const ReplyFile&) = delete;
  const int fd;
  const uint64_t size;  // the bytes sent (Content-Length); a file that ends sooner ends the reply
};

struct Reply {
  int status = 200;
  // Header names as written; lookups are case-insensitive.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is produced by this call on the connection's thread instead of `body`;
  // it returns when the stream ends or the sink reports the client gone.
  std::function<void(BodySink&)> stream;
  // When set (and `stream` is not), the body is this file instead of `body`.
  std::shared_ptr<const ReplyFile> file;

  // The first value of a header, or nullptr.
  const std::string* header(std::string_view name) const;
  void set_header(std::string name, std::string value);
};

Reply json_reply(int status, std::string body);

// A plain-text rejection of the request layer ("text/plain; charset=utf-8"), which
// jsonify_rejection turns into the common error form under /api/. Handlers that refuse a query
// answer plain_rejection(400, "Failed to deserialize query string: " + reason).
Reply plain_rejection(int status, std::string text);

}  // namespace quor
