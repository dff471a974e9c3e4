#include "auth/password.hpp"

#include <argon2.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"

namespace corvantis::auth {

namespace {

constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kOutputBytes = 32;

// Checked against for user names no account has; its length only has to look like a password.
constexpr std::string_view kDummyPassword = "corvantis-agent: no account has this user name yet.";
static_assert(kDummyPassword.size() == 51);

// ---- PHC base64: the standard alphabet without padding ---------------------------------------

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64_encode(const std::uint8_t* data, std::size_t n) {
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const std::uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

int b64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view s) {
  if (s.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int d = b64_digit(c);
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// ---- PHC strings -----------------------------------------------------------------------------

struct Phc {
  argon2_type type = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_13;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> output;
};

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "name=value", value a decimal number.
std::optional<std::uint32_t> parse_param(std::string_view part, std::string_view name) {
  if (part.size() <= name.size() + 1 || part.substr(0, name.size()) != name || part[name.size()] != '=') {
    return std::nullopt;
  }
  return parse_u32(part.substr(name.size() + 1));
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// $<alg>[$v=<version>]$m=<m>,t=<t>,p=<p>$<salt>$<output>
std::optional<Phc> parse_phc(std::string_view text) {
  auto fields = split(text, '$');
  if (fields.size() != 5 && fields.size() != 6) return std::nullopt;
  if (!fields[0].empty()) return std::nullopt;
  Phc phc;
  if (fields[1] == "argon2id") phc.type = Argon2_id;
  else if (fields[1] == "argon2i") phc.type = Argon2_i;
  else if (fields[1] == "argon2d") phc.type = Argon2_d;
  else return std::nullopt;
  std::size_t next = 2;
  if (fields.size() == 6) {
    auto v = parse_param(fields[2], "v");
    if (!v || (*v != ARGON2_VERSION_13 && *v != ARGON2_VERSION_10)) return std::nullopt;
    phc.version = *v;
    next = 3;
  }
  auto params = split(fields[next], ',');
  if (params.size() != 3) return std::nullopt;
  auto m = parse_param(params[0], "m");
  auto t = parse_param(params[1], "t");
  auto p = parse_param(params[2], "p");
  if (!m || !t || !p) return std::nullopt;
  phc.memory_kib = *m;
  phc.passes = *t;
  phc.lanes = *p;
  auto salt = b64_decode(fields[next + 1]);
  auto output = b64_decode(fields[next + 2]);
  if (!salt || !output || output->empty()) return std::nullopt;
  phc.salt = std::move(*salt);
  phc.output = std::move(*output);
  return phc;
}

// ---- Argon2's work area ---------------------------------------------------------------------
//
// Each computation needs its whole memory cost at once (19 MiB for ours). Allocated afresh per
// check, that is a new mapping every time (the heap hands blocks this large to the kernel): the
// kernel maps and zeroes every page again on first touch, and each map and unmap takes the
// process's memory-map lock that every other thread's page faults wait on. So each thread keeps
// one area and reuses it: the memory held is what the hashing pool's threads use at their peak
// anyway (one area each). The content left in it does not matter: Argon2 writes every block
// before reading it. (Handing the pages back lazily after each use, MADV_FREE, costs as much as
// a fresh mapping on hosts that return freed guest memory to their hypervisor: it is not done.)

// Areas up to this size are kept; a stored hash with a larger memory cost gets a mapping of
// its own for that one check.
constexpr std::size_t kKeptAreaBytes = std::size_t{64} << 20;

class WorkArea {
 public:
  WorkArea() = default;
  WorkArea(const WorkArea&) = delete;
  WorkArea& operator=(const WorkArea&) = delete;
  ~WorkArea() { release(); }

  std::uint8_t* take(std::size_t bytes);

  void give_back(std::uint8_t* memory, std::size_t bytes) {
    if (memory != nullptr && memory != base_) ::munmap(memory, bytes);
  }

  // The area is asked for in huge pages where the kernel has them for the asking: a first use
  // then takes ten page faults instead of some 5,000, each of which costs a trap to the
  // hypervisor on a virtual machine (a new thread's first hash: ~190 ms of CPU with small
  // pages, ~50 ms with huge ones). The mapping is placed on a huge-page boundary by mapping
  // one huge page more and cutting off what lies before and after; it stays exactly `bytes`
  // long, so it is unmapped like any other. Where huge pages are off, the advice is ignored.
  static std::uint8_t* map(std::size_t bytes) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (bytes < kHugePage) {
      void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    }
    void* raw = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const auto aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    // Memory cost is counted in KiB; whole small pages keep the cut at the end on a page edge.
    const std::size_t length = (bytes + 4095) & ~std::size_t{4095};
    const std::size_t head = aligned - start;
    const std::size_t tail = bytes + kHugePage - head - length;
    if (head != 0) ::munmap(raw, head);
    if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<std::uint8_t*>(aligned);
  }

 private:
  void release() {
    if (base_ != nullptr) ::munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
  }

  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
};

// One area mapped and touched ahead of time on a thread of its own, which the first thread
// that needs an area takes over: the first start's hash then finds its pages in place instead
// of waiting while the kernel (and, on a virtual machine, the hypervisor) faults them in, work
// that meanwhile overlapped the start's earlier steps. A thread that asks while the area is
// still being touched waits for it: the part done is already saved.
class SpareArea {
 public:
  void prepare(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      if (asked_) return;
      asked_ = true;
      preparing_ = true;
    }
    try {
      std::thread([this, bytes] {
        std::uint8_t* area = WorkArea::map(bytes);
        if (area != nullptr)
          for (std::size_t at = 0; at < bytes; at += 4096) area[at] = 0;
        publish(area, area != nullptr ? bytes : 0);
      }).detach();
    } catch (const std::system_error&) {
      publish(nullptr, 0);  // no thread to spare: the first hash maps its own memory
    }
  }

  // The prepared area when it holds `bytes`, with its length; none otherwise.
  std::pair<std::uint8_t*, std::size_t> adopt(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !preparing_; });
    if (base_ == nullptr || size_ < bytes) return {nullptr, 0};
    return {std::exchange(base_, nullptr), std::exchange(size_, 0)};
  }

 private:
  void publish(std::uint8_t* area, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    base_ = area;
    size_ = bytes;
    preparing_ = false;
    ready_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  bool asked_ = false;
  bool preparing_ = false;
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
};

// Never destroyed: the thread touching it may still run when the process ends.
SpareArea& spare_area() {
  static auto* spare = new SpareArea;
  return *spare;
}

std::uint8_t* WorkArea::take(std::size_t bytes) {
  if (bytes > kKeptAreaBytes) return map(bytes);
  if (bytes > size_) {
    release();
    const auto [spare, spare_size] = spare_area().adopt(bytes);
    base_ = spare != nullptr ? spare : map(bytes);
    if (base_ != nullptr) size_ = spare != nullptr ? spare_size : bytes;
  }
  return base_;
}

thread_local WorkArea work_area;

int take_work_area(std::uint8_t** memory, std::size_t bytes) {
  *memory = work_area.take(bytes);
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void give_back_work_area(std::uint8_t* memory, std::size_t bytes) { work_area.give_back(memory, bytes); }

// Runs Argon2 with the given parameters; the error code of libargon2 on failure.
int compute(argon2_type type, std::uint32_t version, std::uint32_t memory_kib, std::uint32_t passes,
            std::uint32_t lanes, std::string_view password, const std::vector<std::uint8_t>& salt,
            std::vector<std::uint8_t>& out) {
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = passes;
  ctx.m_cost = memory_kib;
  ctx.lanes = lanes;
  // Lanes are computed one after the other: the work already runs on a pool of its own.
  ctx.threads = 1;
  ctx.version = version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ctx.allocate_cbk = take_work_area;
  ctx.free_cbk = give_back_work_area;
  if (password.size() > UINT32_MAX) return ARGON2_PWD_TOO_LONG;
  return argon2_ctx(&ctx, type);
}

// Runs `f` on the pool and resumes the caller on its own executor with the result (or the
// exception).
//
// The pool thread holds work on the caller's context until its post has returned: Asio queues
// the completion and lets go of its lock before it signals a sleeping I/O thread, so without
// that work the completion could run, the context's last task end and the context be destroyed
// while the pool thread is still signalling it.
template <class R, class F>
boost::asio::awaitable<R> run_on(boost::asio::thread_pool& pool, F f) {
  auto initiation = [&pool, f = std::move(f)](auto handler) mutable {
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(pool, [f = std::move(f), work = std::move(work), handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      R result{};
      try {
        result = f();
      } catch (...) {
        error = std::current_exception();
      }
      auto held = std::move(work);
      boost::asio::post(held, [handler = std::move(handler), error, result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    });
  };
  R result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      std::move(initiation), boost::asio::use_awaitable);
  co_return result;
}

}  // namespace

void validate_password(std::string_view password) {
  if (text::scalar_count(password) < kMinPasswordChars) {
    throw Error("password must contain at least " + std::to_string(kMinPasswordChars) + " characters");
  }
}

std::string hash_password(std::string_view password) {
  std::vector<std::uint8_t> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    throw Error("hashing password: the random source failed");
  }
  std::vector<std::uint8_t> out(kOutputBytes);
  const int rc = compute(Argon2_id, ARGON2_VERSION_13, kMemoryKib, kPasses, kLanes, password, salt, out);
  if (rc != ARGON2_OK) throw Error(std::string("hashing password: ") + argon2_error_message(rc));
  return "$argon2id$v=19$m=" + std::to_string(kMemoryKib) + ",t=" + std::to_string(kPasses) +
         ",p=" + std::to_string(kLanes) + "$" + b64_encode(salt.data(), salt.size()) + "$" +
         b64_encode(out.data(), out.size());
}

bool verify_password(std::string_view password, std::string_view stored) noexcept {
  try {
    auto phc = parse_phc(stored);
    if (!phc) return false;
    std::vector<std::uint8_t> out(phc->output.size());
    if (compute(phc->type, phc->version, phc->memory_kib, phc->passes, phc->lanes, password, phc->salt, out) !=
        ARGON2_OK) {
      return false;
    }
    return CRYPTO_memcmp(out.data(), phc->output.data(), out.size()) == 0;
  } catch (...) {
    return false;
  }
}

const std::string& dummy_password_hash() {
  static const std::string hash = hash_password(kDummyPassword);
  return hash;
}

void prepare_first_hash() { spare_area().prepare(std::size_t{kMemoryKib} * 1024); }

PasswordHasher::PasswordHasher(unsigned threads)
    : pool_(threads != 0 ? threads : std::clamp(std::thread::hardware_concurrency(), 1u, 2u)) {}

PasswordHasher::~PasswordHasher() {
  pool_.stop();
  pool_.join();
}

boost::asio::awaitable<std::string> PasswordHasher::hash(std::string password) {
  // The task is a named variable: g++ 12 destroys a closure temporary inside co_await twice.
  auto task = [p = std::move(password)] { return hash_password(p); };
  std::string out = co_await run_on<std::string>(pool_, std::move(task));
  co_return out;
}

boost::asio::awaitable<bool> PasswordHasher::verify(std::string password, std::string stored) {
  auto task = [p = std::move(password), s = std::move(stored)] { return verify_password(p, s); };
  const bool ok = co_await run_on<bool>(pool_, std::move(task));
  co_return ok;
}

boost::asio::awaitable<void> PasswordHasher::verify_dummy(std::string password) {
  auto task = [p = std::move(password)] { return verify_password(p, dummy_password_hash()); };
  (void)co_await run_on<bool>(pool_, std::move(task));
}

}  // namespace corvantis::auth
