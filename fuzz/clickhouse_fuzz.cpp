// Any bytes at all as a ClickHouse server's answer, read by the real client over loopback: curl
// frames the response, the HTTP client's header and body callbacks keep it, and the ClickHouse
// client turns it into the statement's answer or an error naming the server. Nothing may crash
// or hang, nothing but corvantis::Error may escape, and a refusal is UTF-8 and stays short
// whatever the server's exception text.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "clickhouse/client.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The client's own words before the server's text, plus curl's longest error text.
constexpr std::size_t kMaxRefusal = 4096 + 1024;

struct Rig {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
};

Rig& rig() {
  static Rig r;
  return r;
}

std::size_t content_length(const std::string& head) {
  static constexpr std::string_view kName = "\r\ncontent-length:";
  std::string lower(head);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find(kName);
  return at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + kName.size(), nullptr, 10);
}

// Reads the whole request (head and Content-Length body), so closing leaves nothing unread
// that would turn the close into a reset, then sends the answer and closes.
asio::awaitable<void> serve(tcp::acceptor& acceptor, std::string answer) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  std::string in;
  const auto head = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", asio::use_awaitable);
  const auto whole = head + content_length(in.substr(0, head));
  if (in.size() < whole) {
    co_await asio::async_read(socket, asio::dynamic_buffer(in), asio::transfer_exactly(whole - in.size()),
                              asio::use_awaitable);
  }
  co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> ask(std::shared_ptr<corvantis::clickhouse::Client> client, std::optional<std::string>* refusal) {
  try {
    co_await client->execute("SELECT 1");
  } catch (const corvantis::Error& e) {
    // Every link of the error, as a log line shows them.
    std::string text;
    for (const auto& link : e.chain()) text += (text.empty() ? "" : ": ") + link;
    *refusal = std::move(text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& r = rig();
  corvantis::clickhouse::ClientOptions options;
  options.url = r.url;
  // A client of its own per answer: no connection kept from the last one.
  auto client = std::make_shared<corvantis::clickhouse::Client>(
      options, std::make_shared<corvantis::http::HttpClient>(r.io.get_executor()));
  std::optional<std::string> refusal;
  bool served = false, asked = false;
  asio::co_spawn(r.io, serve(r.acceptor, std::string(reinterpret_cast<const char*>(data), size)),
                 [&](std::exception_ptr) { served = true; });
  asio::co_spawn(r.io, ask(client, &refusal), [&](std::exception_ptr e) {
    if (e) std::abort();  // anything but corvantis::Error escaped the client
    asked = true;
  });
  // The client may keep watching its connection after the answer, so the loop runs until both
  // sides are done rather than until it runs dry; the cancelled waits then run out.
  while (!(served && asked)) r.io.run_one();
  client.reset();
  r.io.restart();
  r.io.poll();
  r.io.restart();
  if (refusal && (refusal->find("ClickHouse at " + r.url) == std::string::npos || refusal->size() > kMaxRefusal ||
                  !corvantis::text::is_valid_utf8(*refusal))) {
    std::abort();
  }
  return 0;
}
