/*
 * Checks the answer builders by the status, headers, body and journal they produce, and the
 * restart handler by running it on an io_context of its own. The restart tests play the server's
 * part: they take the sent hook out of the answer and call it themselves, which starts the
 * countdown to the exit. One test replaces the exit with a lambda that notes the time; the other
 * lets the real exit happen in a forked child.
 */
#include "http/answers.hpp"

#include "http/restart.hpp"
#include "json/write.hpp"
#include "http/test_support.hpp"
#include "logging/capture.hpp"

#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace corvantis::http {
namespace answers_test {

namespace asio = boost::asio;

TEST(Answers, Shapes) {
  // An object without details is enough for a journal entry to be attached.
  Response json = json_with_details("{\"a\":1}", "10.0.0.1", std::nullopt);
  EXPECT_EQ(json.status(), Status::ok);
  EXPECT_EQ(json.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(json.body(), "{\"a\":1}");
  ASSERT_TRUE(json.journal());
  EXPECT_EQ(json.journal()->object, "10.0.0.1");
  EXPECT_FALSE(json.journal()->details);

  Response queued = status_json_with_details(Status::accepted, "{}", std::nullopt, json::Value(json::Object{{"k", true}}));
  EXPECT_EQ(queued.status(), Status::accepted);
  ASSERT_TRUE(queued.journal());
  EXPECT_EQ(json::write(*queued.journal()->details), "{\"k\":true}");

  // The keys go in as b, a and come out as a, b, and the slash in the value stays unescaped.
  Response value = json_with_details(json::Value(json::Object{{"b", 1}, {"a", "x/y"}}));
  EXPECT_EQ(value.body(), "{\"a\":\"x/y\",\"b\":1}");

  Response empty = no_content_with_details();
  EXPECT_EQ(empty.status(), Status::no_content);
  EXPECT_FALSE(empty.header("Content-Type"));
  EXPECT_EQ(empty.body(), "");
  EXPECT_FALSE(empty.journal());  // nothing to attach when both are absent

  Response error = ApiError{Status::not_found, "no such device"}.to_response();
  EXPECT_EQ(error.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(error.body(), "no such device");

  Request big(Verb::post, "/x");
  // The flag alone makes read_body refuse, so the test needs no oversized body.
  big.body_too_large = true;
  auto refused = read_body(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, Status::payload_too_large);
  EXPECT_EQ(refused.error().message, "Failed to buffer the request body: length limit exceeded");
}

TEST(Answers, InternalErrorsShowOnlyAFreshCorrelationIdAndLogTheCause) {
  logging::Capture capture;
  ApiError a = internal_error(Error("store down").context("listing devices"));
  ApiError b = internal_error(Error("store down"));
  EXPECT_EQ(a.status, Status::internal_server_error);
  // MatchesRegex has to match the whole message, so nothing can follow the id. The fixed 4 and the
  // [89ab] are the version and variant digits of a random UUID.
  EXPECT_THAT(a.message, ::testing::MatchesRegex(
                             "internal server error \\(correlation id: "
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\)"));
  EXPECT_NE(a.message, b.message);
  auto events = capture.find("internal request failure");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, logging::Level::Error);
  EXPECT_EQ(events[0].target, "corvantis_web");
  EXPECT_THAT(events[0].field("error").value_or(""), ::testing::HasSubstr("store down"));
  // The id in the answer has to be the logged one, or a client's report could not lead to the
  // cause.
  EXPECT_THAT(a.message, ::testing::HasSubstr(events[0].field("correlation_id").value_or("<none>")));
  EXPECT_THAT(b.message, ::testing::HasSubstr(events[1].field("correlation_id").value_or("<none>")));
  // The cause never reaches the client.
  EXPECT_THAT(a.message, ::testing::Not(::testing::HasSubstr("store down")));

  auto ok = or_internal_error(std::string("plain"));
  EXPECT_EQ(ok.value(), "plain");
  auto failed = or_internal_error(std::unexpected(Error("bad tag")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, Status::internal_server_error);
}

TEST(Restart, Answers202AndExitsAbout200msAfterTheAnswerIsDelivered) {
  logging::Capture capture;
  asio::io_context ioc;
  std::chrono::steady_clock::time_point exited;
  std::optional<Response> r;
  Handler h = restart_handler([&] { exited = std::chrono::steady_clock::now(); });
  // The answer is only stored, not sent, so the test decides when delivery happens.
  asio::co_spawn(ioc, h(Request(Verb::post, "/api/system/restart")), [&](std::exception_ptr, Response res) {
    r = std::move(res);
  });
  ioc.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), Status::accepted);
  EXPECT_EQ(r->body(), "");
  // However long the answer takes to leave, the process waits for it.
  EXPECT_EQ(exited, std::chrono::steady_clock::time_point{});
  auto delivered = r->take_on_sent();
  ASSERT_TRUE(delivered);
  // Taken before the hook runs, so the measured span cannot be shorter than the real delay.
  const auto sent = std::chrono::steady_clock::now();
  delivered();
  // The first run() ended for lack of work and left the context stopped; without restart() the
  // second would return at once and the exit would not be reached.
  ioc.restart();
  ioc.run();
  EXPECT_NE(exited, std::chrono::steady_clock::time_point{});
  EXPECT_GE(exited - sent, std::chrono::milliseconds(200));
  EXPECT_TRUE(capture.contains(logging::Level::Warn,
                               "restart requested via POST /api/system/restart — exiting now (no in-process "
                               "supervisor; something outside this process must relaunch it)"));
}

TEST(Restart, TheRealExitEndsTheProcessWithStatusZero) {
  // The real exit would take the test runner with it, so it happens in a child.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Other work keeps the runtime busy: the exit must not wait for it.
    asio::io_context ioc;
    // Pending for an hour, it keeps run() from returning early, which would lead to status 3.
    asio::steady_timer forever(ioc, std::chrono::hours(1));
    forever.async_wait([](auto) {});
    auto task = restart_handler()(Request(Verb::post, "/api/system/restart"));
    asio::co_spawn(ioc, std::move(task), [](std::exception_ptr, Response answer) { answer.take_on_sent()(); });
    ioc.run();
    ::_exit(3);  // reached only if the exit did not happen
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace answers_test
}  // namespace corvantis::http
