// Test helpers: running a coroutine to completion, and a scripted SNMP agent on loopback
// that answers community requests with whatever the test's handler returns.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <optional>
#include <vector>

#include "snmp/pdu.hpp"
#include "testkit/run_until.hpp"

namespace corvantis::snmp::testing {

namespace asio = boost::asio;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // A fake agent keeps the context busy for good: run only until the task is done.
  testkit::run_until(io, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return future.get();
}

// Answers each request with the handler's PDUs (none: stay silent). Every request received
// is recorded.
class FakeAgent {
 public:
  using Handler = std::function<std::vector<Pdu>(const CommunityMessage& request)>;

  FakeAgent(asio::io_context& io, Handler handler)
      : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        other_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        handler_(std::move(handler)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  ~FakeAgent() {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  // Sends the spoofer's PDU from another port before each real answer.
  void set_spoofer(std::function<Pdu(const CommunityMessage&)> spoofer) { spoofer_ = std::move(spoofer); }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  const std::vector<CommunityMessage>& requests() const { return requests_; }

 private:
  asio::awaitable<void> serve() {
    std::vector<std::uint8_t> buf(65536);
    while (socket_.is_open()) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = co_await socket_.async_receive_from(
          asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      CommunityMessage req = decode_community_message(ByteView(buf.data(), n));
      requests_.push_back(req);
      if (spoofer_) {
        auto bytes = encode_community_message({req.version, req.community, spoofer_(req)});
        co_await other_.async_send_to(asio::buffer(bytes), from, asio::redirect_error(asio::use_awaitable, ec));
      }
      for (auto& pdu : handler_(req)) {
        CommunityMessage resp{req.version, req.community, std::move(pdu)};
        auto bytes = encode_community_message(resp);
        co_await socket_.async_send_to(asio::buffer(bytes), from, asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }

  asio::ip::udp::socket socket_;
  asio::ip::udp::socket other_;
  Handler handler_;
  std::function<Pdu(const CommunityMessage&)> spoofer_;
  std::vector<CommunityMessage> requests_;
};

// A Response to `req` carrying `varbinds`.
inline Pdu response_to(const CommunityMessage& req, std::vector<VarBind> varbinds, std::int32_t status = 0,
                       std::int32_t index = 0) {
  Pdu p;
  p.type = PduType::Response;
  p.request_id = req.pdu.request_id;
  p.error_status = status;
  p.error_index = index;
  p.varbinds = std::move(varbinds);
  return p;
}

}  // namespace corvantis::snmp::testing
