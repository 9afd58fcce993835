// Answers that never end or never stop growing are cut off; bodies that are
// not UTF-8 fail. A raw loopback socket plays the misbehaving server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "client_support.hpp"

namespace {
using namespace embtest;

// Listens on loopback on a port the kernel picks. A single thread accepts connections one at a
// time and answers each according to the mode.
class RawServer {
 public:
  enum class Mode { Trickle, Huge, Bytes };
  RawServer(Mode mode, std::string bytes = {}) : mode_(mode), bytes_(std::move(bytes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0 from value-initialization, so bind takes a free port that getsockname then
    // reads back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed, so serve never polls a closed descriptor.
  // The 100 ms poll timeout lets it see stop_ promptly.
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/embed"; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);  // the request; its content does not matter
      answer(c);
      ::close(c);
    }
  }
  // Returns true only when one send takes the whole string. MSG_NOSIGNAL turns a closed peer into
  // a failed send instead of SIGPIPE, which ends the Trickle loop.
  bool send_all(int c, const std::string& s) {
    return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  void answer(int c) {
    switch (mode_) {
      case Mode::Trickle:  // one byte every 100 ms, forever: no wait ever times out
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
        while (!stop_ && send_all(c, "\n")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        break;
      case Mode::Huge: {
        // The header promises 40000000 bytes. Up to 600 × 65536 = 39,321,600 bytes follow, well
        // past the client's 16777216-byte limit but short of the promised length.
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 40000000\r\n\r\n[");
        std::string chunk(1 << 16, '1');
        for (int i = 0; i < 600 && !stop_; ++i)
          if (!send_all(c, chunk)) break;
        break;
      }
      case Mode::Bytes:
        // The length matches the bytes sent, so the body is complete and only its content can be
        // faulted.
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes_.size()) + "\r\n\r\n" + bytes_);
        break;
    }
  }
  Mode mode_;
  std::string bytes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Bounds : public ::testing::Test {
 protected:
  void SetUp() override { old_ = vm::set_diag_sink(sink_); }
  void TearDown() override { vm::set_diag_sink(old_); }
  // Lines printed while the client is built are taken and discarded, so each test sees only its
  // call's lines. The default deadline of 300000 ms keeps the deadline out of the way unless a
  // test lowers it.
  std::shared_ptr<E::RemoteEmbeddingClient> client(const std::string& url, int64_t deadline_ms = 300000) {
    E::ClientOptions o;
    o.api_url = url;
    o.timeout = 1;
    o.request_deadline_ms = deadline_ms;
    auto c = std::make_shared<E::RemoteEmbeddingClient>(o, env_of({}));
    sink_->take();
    return c;
  }
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<vm::DiagSink> old_;
};

// Each trickled byte keeps the per-wait timeout from firing, so only the 1500 ms request deadline
// can end the call. The 5-second bound shows it did.
TEST_F(Bounds, EndlessStreamHitsTheDeadline) {
  RawServer s(RawServer::Mode::Trickle);
  auto c = client(s.url(), 1500);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->call_service("a"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(sink_->take(),
            std::vector<std::string>{"[Embedding] API request failed: request exceeded its 1500 ms deadline"});
}

TEST_F(Bounds, OversizedBodyIsRefused) {
  RawServer s(RawServer::Mode::Huge);
  auto c = client(s.url());
  EXPECT_FALSE(c->call_service("a"));
  EXPECT_EQ(sink_->take(),
            std::vector<std::string>{"[Embedding] API request failed: answer body exceeds 16777216 bytes"});
}

// rfind at position 0 checks that the line starts with the expected prefix; the rest of the
// message is not compared.
TEST_F(Bounds, BodyThatIsNotUtf8) {
  RawServer s(RawServer::Mode::Bytes, "[0.5, \xff]");
  auto c = client(s.url());
  EXPECT_FALSE(c->call_service("a"));
  auto lines = sink_->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Embedding] API request failed: 'utf-8' codec can't decode byte 0xff", 0), 0u) << lines[0];
}

}  // namespace
