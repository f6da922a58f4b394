// HttpServer: the metrics plug-in's HTTP endpoint, on Boost.Beast. One thread
// runs one io_context for the listener and every connection (no thread per
// connection). Each connection carries one request: a GET or HEAD of /metrics
// or /status, answered and then closed.
//
// Bounds: a request head of at most kMaxHeaderBytes (more: 431), no body (a
// body: 413), kMaxConnections at once (more are closed at once), and
// kIdleLimit for the whole exchange (a client that stalls is dropped).
// Unknown paths get 404, other methods 405.
//
// Start and Stop are called on the core's main thread (Open and Close); the
// handler runs on the server's thread.
#ifndef DVRCORE_PLUGINS_METRICS_HTTP_SERVER_H
#define DVRCORE_PLUGINS_METRICS_HTTP_SERVER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace dvrplugins::metrics {

struct Page {
  std::string contentType;
  std::string body;
};

class HttpServer {
 public:
  static constexpr size_t kMaxHeaderBytes = 8192;
  static constexpr int kMaxConnections = 32;
  static constexpr std::chrono::seconds kIdleLimit{10};

  // Builds the page for "/metrics" or "/status" (the path, without a query).
  using Pages = std::function<Page(const std::string& path)>;

  explicit HttpServer(Pages pages);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds and listens, then starts the thread. False with `error` set when the
  // address cannot be used.
  bool Start(const boost::asio::ip::tcp::endpoint& endpoint, std::string& error);
  // The bound port (after Start).
  unsigned short Port() const { return port_; }
  // Closes the listener and every connection and joins the thread.
  void Stop();

 private:
  class Session;
  void Accept();

  // Declared before io_: the sessions that io_ still owns when it is
  // destroyed reach back to them.
  Pages pages_;
  int connections_ = 0;  // server thread only
  unsigned short port_ = 0;
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

}  // namespace dvrplugins::metrics

#endif  // DVRCORE_PLUGINS_METRICS_HTTP_SERVER_H
