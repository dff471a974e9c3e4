/*
 * Sends HTTP requests through libcurl's multi interface, driven by Asio handlers instead of a
 * thread of its own. send() wraps the request in a Transfer and posts it to the engine's strand,
 * where configure() turns it into curl options. curl then says which sockets and which timeout it
 * wants watched; the events are fed back to it, and finish_done() collects the transfers that
 * ended. The result is posted to the caller's executor. Between the engine's construction and
 * destruction the multi handle is used only on the strand, because curl does not allow two threads
 * in one handle at once.
 */
#include "http/client.hpp"

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/percent.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

namespace corvantis::http {

namespace asio = boost::asio;

// ---- Request helpers ---------------------------------------------------------------------

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Puts the header in front of those already there. User a with password b becomes a:b, sent as
// Basic YTpi.
HttpRequest& HttpRequest::basic_auth(std::string_view user, std::string_view password) {
  std::string credentials = std::string(user) + ":" + std::string(password);
  headers.emplace(headers.begin(), "Authorization", "Basic " + base64::encode(credentials));
  return *this;
}

HttpRequest& HttpRequest::bearer_auth(std::string_view token) {
  headers.emplace(headers.begin(), "Authorization", "Bearer " + std::string(token));
  return *this;
}

// Replaces the body but appends the Content-Type, so a body setter should be called once per
// request.
HttpRequest& HttpRequest::json_body(std::string json_text) {
  body = std::move(json_text);
  return header("Content-Type", "application/json");
}

HttpRequest& HttpRequest::form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  body = form_urlencode(fields);
  return header("Content-Type", "application/x-www-form-urlencoded");
}

// Builds name=value pairs joined by &: q with "a b" and n with an empty value give q=a+b&n=.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto encode = [](std::string& out, std::string_view text) {
    // Bytes are taken as unsigned because std::isalnum is undefined for negative values, which a
    // UTF-8 byte in a signed char would be.
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        corvantis::text::append_percent_escape(out, c);
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    encode(out, k);
    out += '=';
    encode(out, v);
  }
  return out;
}

// Returns the first match, ignoring case. The view points into this response and is valid only
// while its headers stay unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return std::string_view(v);
  }
  return std::nullopt;
}

// ---- Reason phrases ----------------------------------------------------------------------

std::string_view reason_phrase(unsigned status) {
  // An unlisted code such as 299 gives an empty view, which status_text() replaces with a
  // placeholder.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(unsigned status) {
  auto phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// ---- Engine ------------------------------------------------------------------------------

namespace {

// curl_global_init has to finish before other curl calls; call_once makes engines built at the
// same time on several threads wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One string may hold several certificates; the result is a flat list. A string that yields none
// throws, so a mistyped root fails the client's construction and not a later handshake.
std::vector<X509Ptr> read_certificates(const std::vector<std::string>& pems) {
  std::vector<X509Ptr> out;
  for (std::size_t i = 0; i < pems.size(); ++i) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pems[i].data(), static_cast<int>(pems[i].size())), BIO_free);
    std::size_t before = out.size();
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
    if (out.size() == before) throw Error(fmt::format("extra root certificate {} is not a PEM certificate", i + 1));
  }
  return out;
}

using Completion = std::move_only_function<void(std::exception_ptr, HttpResponse)>;

// The state of one request until its completion. It must stay at one heap address, because curl
// holds raw pointers to it, its error buffer, its body and its lists. start() releases it to
// curl's private pointer and finish_done() takes it back.
struct Transfer {
  HttpRequest request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::array<char, CURL_ERROR_SIZE> error{};
  HttpResponse response;
  std::size_t cap = 0;
  bool overflow = false;
  // Whether redirects are followed for this request; on_header() needs it to tell an intermediate
  // 3xx from a final one.
  bool follow = false;
  // The final response's headers are complete; the body (if any) comes next.
  bool headers_done = false;
  // headers_only ended the transfer after them on purpose.
  bool stopped_after_headers = false;
  // Gets either a failure or a response. It is moved out before the call, so it runs once.
  Completion done;

  ~Transfer() {
    // The easy handle goes first because it refers to the lists, which curl does not copy.
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
    curl_slist_free_all(resolve_list);
  }
};

// With a cap of 10 and 8 bytes stored, a piece of 5 has room for 2: those are kept and the
// transfer ends, while a body of exactly 10 passes. Returning fewer bytes than offered makes curl
// fail with CURLE_WRITE_ERROR, which complete() sorts out by the flags set here.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::size_t room = t->cap - std::min(t->cap, t->response.body.size());
  if (len > room) {
    t->response.body.append(data, room);
    if (t->request.truncate_response)
      t->response.truncated = true;
    else
      t->overflow = true;
    return 0;  // ends the transfer
  }
  t->response.body.append(data, len);
  return len;
}

// Whether the response can have no body, so reading "it" costs nothing and keeps the
// connection reusable.
bool announces_no_body(const Transfer& t, long status) {
  if (status == 204 || status == 304) return true;
  auto length = t.response.header("content-length");
  return length && *length == "0";
}

// curl calls this once per complete header line, including the status line and the blank line that
// closes a block. The data has no terminating zero.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after 100 Continue or a redirect): only the last one's headers count.
    t->response.headers.clear();
    t->headers_done = false;
  } else if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // A 302 with Location is passed over when redirects are followed and is the final answer when
    // they are not. A 3xx without Location is final either way.
    const bool followed = t->follow && status >= 300 && status < 400 && t->response.header("location");
    // Leaves out interim answers such as 100 Continue.
    if (status >= 200 && !followed) {
      t->headers_done = true;
      if (t->request.headers_only && !announces_no_body(*t, status)) {
        t->stopped_after_headers = true;
        return 0;  // ends the transfer before any body byte is read
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// curl opens its sockets without close-on-exec; a child process started on another thread
// meanwhile (a shell command, a helper) must not inherit a connection.
curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // The flag is set in the call that creates the socket, so a fork on another thread finds no
  // moment without it.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Adds to the store of the context curl has set up, so the extra roots widen the accepted set. The
// store takes its own reference to each certificate.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* roots = static_cast<const std::vector<X509Ptr>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : *roots) X509_STORE_add_cert(store, cert.get());  // a duplicate is harmless
  return CURLE_OK;
}

}  // namespace

// Ties one curl multi handle to Asio: curl asks for socket and timer waits through the callbacks,
// and the wait handlers report back with curl_multi_socket_action. Pending waits hold a shared_ptr
// to the engine, so it has to be owned by one and can outlive the client.
struct HttpClient::Engine : std::enable_shared_from_this<HttpClient::Engine> {
  // One socket curl wants watched: what holds the directions it asked for last, reading and
  // writing tell whether a wait in that direction is pending.
  struct Watch {
    asio::posix::stream_descriptor descriptor;
    int what = 0;
    bool reading = false;
    bool writing = false;
  };

  asio::strand<asio::any_io_executor> strand;
  // Declared before roots, whose initialiser reads the certificates from it; members are
  // initialised in declaration order.
  ClientOptions options;
  std::vector<X509Ptr> roots;
  std::optional<std::string> ca_file, ca_dir;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  // Keyed by curl's descriptor number. That number can be reused, so handlers also compare the
  // Watch address.
  std::map<curl_socket_t, std::unique_ptr<Watch>> watches;

  Engine(asio::any_io_executor ex, ClientOptions opts)
      : strand(asio::make_strand(ex)), options(std::move(opts)), roots(read_certificates(options.extra_root_certificates)),
        timer(strand) {
    global_init();
    // Read once here, so later changes to the environment do not affect this client. An empty
    // variable counts as unset.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) ca_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) ca_dir = d;
    multi = curl_multi_init();
    if (!multi) throw Error("could not create the HTTP client");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::socket_callback);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::timer_callback);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Engine() {
    // Nothing is in flight (every wait holds the engine alive); cleaning up closes the cached
    // connections, which must not call back into a half-destroyed engine.
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multi);
    // With the callback off, on_socket() hears of no more removals, so the remaining duplicates
    // are closed here.
    for (auto& [fd, w] : watches) {
      boost::system::error_code ec;
      w->descriptor.close(ec);
    }
  }

  // ---- curl callbacks (run inside curl_multi_* calls, on the strand) ----

  static int socket_callback(CURL*, curl_socket_t fd, int what, void* user, void*) {
    static_cast<Engine*>(user)->on_socket(fd, what);
    return 0;
  }

  static int timer_callback(CURLM*, long timeout_ms, void* user) {
    static_cast<Engine*>(user)->on_timer(timeout_ms);
    return 0;
  }

  // Brings the watch for a socket in line with what curl now wants. It runs inside a curl call, so
  // it only starts or cancels waits and does not call curl itself.
  void on_socket(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      if (auto it = watches.find(fd); it != watches.end()) {
        boost::system::error_code ec;
        it->second->descriptor.close(ec);  // cancels pending waits; closes our duplicate only
        watches.erase(it);
      }
      return;
    }
    auto it = watches.find(fd);
    if (it == watches.end()) {
      // A duplicate descriptor: curl keeps ownership of its own and closes it when it likes.
      // Close-on-exec from the start, like curl's own (see on_open_socket).
      int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return;
      it = watches.emplace(fd, std::make_unique<Watch>(Watch{asio::posix::stream_descriptor(strand, copy)})).first;
    }
    // Replaces the earlier directions. A wait already pending in a direction curl dropped is left
    // alone: when it fires it is reported once, and arm() does not renew it.
    it->second->what = what;
    arm(fd, *it->second);
  }

  // Starts the waits that are wanted and not yet pending. An async_wait reports once, so
  // on_ready() calls this again after an event; the flags keep a direction from being waited for
  // twice.
  void arm(curl_socket_t fd, Watch& w) {
    auto self = shared_from_this();
    Watch* key = &w;
    if ((w.what & CURL_POLL_IN) && !w.reading) {
      w.reading = true;
      w.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                              [self, fd, key](boost::system::error_code ec) { self->on_ready(fd, key, ec, true); });
    }
    if ((w.what & CURL_POLL_OUT) && !w.writing) {
      w.writing = true;
      w.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                              [self, fd, key](boost::system::error_code ec) { self->on_ready(fd, key, ec, false); });
    }
  }

  // Hands one event to curl and then renews the wait. key is compared as an address before it is
  // used, because it may point to a destroyed Watch.
  void on_ready(curl_socket_t fd, Watch* key, boost::system::error_code ec, bool read) {
    auto it = watches.find(fd);
    // The watch may have been removed (and the number reused) while this wait was queued.
    if (it == watches.end() || it->second.get() != key) return;
    (read ? key->reading : key->writing) = false;
    if (ec == asio::error::operation_aborted) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT), &running);
    finish_done();
    // curl may have removed this watch through on_socket() during the calls above, so it has to be
    // looked up again before key is used.
    it = watches.find(fd);
    if (it != watches.end() && it->second.get() == key) arm(fd, *key);
  }

  // curl keeps a single timeout: a new value replaces the old one and a negative value switches it
  // off. Zero also goes through the timer, because curl must not be entered again from its own
  // callback.
  void on_timer(long timeout_ms) {
    timer.cancel();
    if (timeout_ms < 0) return;
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    auto self = shared_from_this();
    timer.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      int running = 0;
      curl_multi_socket_action(self->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      self->finish_done();
    });
  }

  // Drains curl's queue of finished transfers. Handle and result are copied out first because
  // removing the handle invalidates msg.
  void finish_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      Transfer* raw = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
      curl_multi_remove_handle(multi, easy);
      std::unique_ptr<Transfer> t(raw);
      complete(std::move(t), code);
    }
  }

  // A CURLE_WRITE_ERROR can come from our own callbacks in three ways: the body passed the cap,
  // which is an error, or it was cut on request, or headers_only stopped the transfer; the last
  // two count as success.
  void complete(std::unique_ptr<Transfer> t, CURLcode code) {
    std::exception_ptr failure;
    const bool stopped = code == CURLE_WRITE_ERROR && (t->response.truncated || t->stopped_after_headers);
    auto status_now = [&] {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      return static_cast<unsigned>(status);
    };
    if (t->overflow) {
      failure = std::make_exception_ptr(
          ResponseBodyError(fmt::format("response body exceeds {} bytes", t->cap), status_now()));
    } else if (code != CURLE_OK && !stopped) {
      std::string text = t->error[0] ? std::string(t->error.data()) : std::string(curl_easy_strerror(code));
      // Once the final headers are in, the error also carries the status, so the caller can tell a
      // broken body from a request that got no answer.
      failure = t->headers_done ? std::make_exception_ptr(ResponseBodyError(text, status_now()))
                                : std::make_exception_ptr(Error(text));
    } else {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<unsigned>(status);
    }
    // The transfer and its curl handle are freed before the callback runs, so nothing of them is
    // left when the caller learns the result.
    auto done = std::move(t->done);
    HttpResponse response = failure ? HttpResponse{} : std::move(t->response);
    t.reset();
    done(failure, std::move(response));
  }

  // ---- starting a transfer (on the strand) ----

  void start(std::unique_ptr<Transfer> t) {
    // A configuration error reaches the caller through done, like a network error; curl's multi
    // handle has not seen the transfer yet.
    try {
      configure(*t);
    } catch (...) {
      auto done = std::move(t->done);
      done(std::current_exception(), HttpResponse{});
      return;
    }
    // Released before the call, since from then on finish_done() finds and frees the transfer
    // through CURLOPT_PRIVATE. If curl refuses it, no completion will come, so it is taken back
    // here.
    Transfer* raw = t.release();
    CURLMcode mc = curl_multi_add_handle(multi, raw->easy);
    if (mc != CURLM_OK) {
      std::unique_ptr<Transfer> back(raw);
      auto done = std::move(back->done);
      done(std::make_exception_ptr(Error(curl_multi_strerror(mc))), HttpResponse{});
    }
  }

  // Sets up the easy handle, with the client's options as defaults for what the request leaves
  // open. When it throws, what was allocated so far hangs on t and is freed with it.
  void configure(Transfer& t) {
    const HttpRequest& r = t.request;
    t.easy = curl_easy_init();
    if (!t.easy) throw Error("could not create an HTTP transfer");
    CURL* e = t.easy;
    // curl_easy_setopt is variadic and converts nothing, so numbers have to come in as long or
    // curl_off_t, as the option demands.
    auto set = [&](CURLoption opt, auto value) {
      CURLcode c = curl_easy_setopt(e, opt, value);
      if (c != CURLE_OK) throw Error(curl_easy_strerror(c));
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    set(CURLOPT_ERRORBUFFER, t.error.data());
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    // Proxy variables of the environment never apply: targets are checked and pinned.
    set(CURLOPT_PROXY, "");
    const bool follow = r.follow_redirects.value_or(options.follow_redirects);
    set(CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    t.follow = follow;
    if (follow) {
      set(CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects.value_or(options.max_redirects)));
      set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.value_or(options.timeout).count()));
    if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
    t.cap = r.max_response_bytes.value_or(options.max_response_bytes);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));

    // TLS: the system store (or SSL_CERT_FILE / SSL_CERT_DIR) plus the client's extra roots.
    set(CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
    set(CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
    if (ca_file) set(CURLOPT_CAINFO, ca_file->c_str());
    if (ca_dir) set(CURLOPT_CAPATH, ca_dir->c_str());
    if (!roots.empty()) {
      set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
      set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&roots));
    }

    // Method and body.
    if (r.method == "GET" && r.body.empty()) {
      set(CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      // curl does not copy POSTFIELDS; the body stays valid because the Transfer owns the request.
      // An empty POST, PUT or PATCH also goes through here and is sent with a length of 0.
      if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
        set(CURLOPT_POSTFIELDS, r.body.data());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      }
      // Left alone, curl would send POST with POSTFIELDS set and GET without, so the method's own
      // name is put in its place. A GET with a body needs this too.
      if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    // Headers: the caller's, in order. No "Expect: 100-continue" round trip, and no default
    // form content type on bodies the caller did not type.
    bool has_content_type = false;
    for (const auto& [name, value] : r.headers) {
      // A line break would start a header of its own, and a colon would move the end of the name.
      // The error leaves out the value, which may be a credential.
      if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        throw Error(fmt::format("invalid header {}", name));
      // curl takes a name and colon with nothing after them as an order to drop the header; the
      // semicolon form sends it with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
      if (strcasecmp(name.c_str(), "Content-Type") == 0) has_content_type = true;
    }
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    if (r.fresh_connection) {
      set(CURLOPT_FRESH_CONNECT, 1L);
      set(CURLOPT_FORBID_REUSE, 1L);
      // The server closes first, so the closed connection's wait state stays on its side.
      t.header_list = curl_slist_append(t.header_list, "Connection: close");
    }
    if (!has_content_type && !r.body.empty()) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    set(CURLOPT_HTTPHEADER, t.header_list);

    // Makes curl connect to the given address while the URL keeps its host name, which still
    // serves for the Host header and the certificate check.
    if (r.pinned_address) {
      CURLU* u = curl_url();
      if (!u) throw Error("could not parse the URL");
      std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
      // Never the URL itself in the error: its path or query may hold a token.
      if (curl_url_set(u, CURLUPART_URL, r.url.c_str(), 0) != CURLUE_OK) throw Error("invalid URL");
      char* host = nullptr;
      char* port = nullptr;
      curl_url_get(u, CURLUPART_HOST, &host, 0);
      // The flag supplies the scheme's port when the URL names none. An https URL for host nas
      // pinned to ::1 becomes nas:443:[::1].
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      std::string h = host ? host : "", p = port ? port : "";
      curl_free(host);
      curl_free(port);
      std::string addr = r.pinned_address->to_string();
      if (r.pinned_address->is_v6()) addr = "[" + addr + "]";
      std::string entry = h + ":" + p + ":" + addr;
      t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
      set(CURLOPT_RESOLVE, t.resolve_list);
      // Pinned transfers never share a connection that was opened for another address.
      set(CURLOPT_FRESH_CONNECT, 1L);
      set(CURLOPT_FORBID_REUSE, 1L);
    }
  }
};

HttpClient::HttpClient(asio::any_io_executor executor, ClientOptions options)
    : engine_(std::make_shared<Engine>(std::move(executor), std::move(options))) {}

// Requests already started go on, since their pending waits hold the engine.
HttpClient::~HttpClient() = default;

asio::awaitable<HttpResponse> HttpClient::send(HttpRequest request) {
  // Not a coroutine itself: the initiation owns the request and a handle on the engine, so
  // nothing depends on the lifetime of this client or of a coroutine frame.
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, HttpResponse)>(
      [engine = engine_, request = std::move(request)](auto handler) mutable {
        auto t = std::make_unique<Transfer>();
        t->request = std::move(request);
        // The result is handed back on the caller's own executor.
        t->done = [h = std::move(handler)](std::exception_ptr e, HttpResponse r) mutable {
          auto ex = asio::get_associated_executor(h);
          // Posted and not called directly, so the caller resumes outside the strand and outside
          // the engine's own work.
          asio::post(ex, [h = std::move(h), e, r = std::move(r)]() mutable { std::move(h)(e, std::move(r)); });
        };
        // Copied first because the lambda's capture moves engine away, and the order in which
        // post's arguments are evaluated is not fixed.
        auto strand = engine->strand;
        asio::post(strand, [engine = std::move(engine), t = std::move(t)]() mutable { engine->start(std::move(t)); });
      },
      asio::use_awaitable);
}

}  // namespace corvantis::http
