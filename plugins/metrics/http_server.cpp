#include "plugins/metrics/http_server.h"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace dvrplugins::metrics {
namespace {

constexpr size_t kMaxDrainBytes = 1 << 20;

}  // namespace

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// One connection: read one request head, answer, close. Lives in the
// handlers that hold its shared_ptr; server thread only.
class HttpServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    ++server_.connections_;
  }
  ~Session() { --server_.connections_; }

  void Run() {
    parser_.header_limit(kMaxHeaderBytes);
    parser_.body_limit(0);
    stream_.expires_after(kIdleLimit);
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code error, size_t) { self->OnRead(error); });
  }

 private:
  void OnRead(beast::error_code error) {
    if (error == http::error::end_of_stream || error == beast::error::timeout) return;  // nothing to answer
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
      return Answer(http::status::request_header_fields_too_large, "text/plain", "request head too large\n");
    }
    if (error == http::error::body_limit || error == http::error::unexpected_body) {
      return Answer(http::status::payload_too_large, "text/plain", "no request body is accepted\n");
    }
    if (error) return Answer(http::status::bad_request, "text/plain", "bad request\n");

    const auto& request = parser_.get();
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    if (path != "/metrics" && path != "/status") {
      return Answer(http::status::not_found, "text/plain", "not found; try /metrics or /status\n");
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return Answer(http::status::method_not_allowed, "text/plain", "only GET and HEAD\n");
    }
    Page page = server_.pages_(path);
    Answer(http::status::ok, page.contentType, request.method() == http::verb::head ? std::string() : page.body,
           page.body.size());
  }

  // contentLength: the length to announce (a HEAD answer announces the GET's).
  void Answer(http::status status, const std::string& contentType, std::string body,
              size_t contentLength = std::string::npos) {
    response_.result(status);
    response_.version(11);
    response_.set(http::field::server, "dvrcore-metrics");
    response_.set(http::field::content_type, contentType);
    response_.set(http::field::connection, "close");
    if (status == http::status::method_not_allowed) response_.set(http::field::allow, "GET, HEAD");
    response_.content_length(contentLength == std::string::npos ? body.size() : contentLength);
    response_.body() = std::move(body);
    response_.keep_alive(false);
    http::async_write(stream_, serializer_, [self = shared_from_this()](beast::error_code error, size_t) {
      if (error) return;
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->Drain(0);
    });
  }

  // Reads and drops what the client still sends (the rest of a refused head
  // or body) until it closes, kMaxDrainBytes have come or the time limit
  // passes: closing with unread bytes would reset the connection and the
  // client could lose the answer.
  void Drain(size_t drained) {
    if (drained >= kMaxDrainBytes) return;
    stream_.async_read_some(boost::asio::buffer(discard_),
                            [self = shared_from_this(), drained](beast::error_code error, size_t n) {
                              if (!error) self->Drain(drained + n);
                            });
  }

  HttpServer& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kMaxHeaderBytes};
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> response_;
  http::response_serializer<http::string_body> serializer_{response_};
  char discard_[4096];
};

HttpServer::HttpServer(Pages pages) : pages_(std::move(pages)) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const tcp::endpoint& endpoint, std::string& error) {
  beast::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = ec.message();
    acceptor_.close(ec);
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  Accept();
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "metrics-http");
    io_.run();
  });
  return true;
}

void HttpServer::Accept() {
  acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (error == boost::asio::error::operation_aborted) return;  // Stop
    if (!error) {
      if (connections_ >= kMaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(*this, std::move(socket))->Run();
      }
    }
    Accept();
  });
}

void HttpServer::Stop() {
  if (!thread_.joinable()) return;
  // Stopping the io_context drops the pending handlers, and with them the
  // sessions and their sockets, when it is destroyed; the acceptor closes here.
  boost::asio::post(io_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    io_.stop();
  });
  thread_.join();
}

}  // namespace dvrplugins::metrics
